// Ownership of a playing stimulus: claims as the back ends' starts make them, the channels'
// claims given back, the stop's release, refusals from another thread, and the state that
// copies and assignments carry.
#include "stimulus_device.h"

#include <atomic>
#include <thread>

using namespace velmora_test;
using OrvanecAPI::Vcmd;

namespace {

// Runs f on a thread of its own and returns what it threw.
Thrown thrown_on_other_thread(const std::function<void()>& f) {
    Thrown t;
    std::thread other([&] { t = thrown_by(f); });
    other.join();
    return t;
}

TEST(StimulusOwnership, ANewStimulusIsFree) {
    const Vcmd v;
    const Vcmd::Ownership o = v.ownership();
    EXPECT_FALSE(v.owned());
    EXPECT_FALSE(o.exclusive);
    EXPECT_EQ(o.claim_count, 0);
    EXPECT_EQ(o.owner_thread, std::thread::id{});
    EXPECT_EQ(o.owner_text, "");
}

// What a start, its channels and a stop do: one claim per started stimulus with the number of
// channels following it, each channel's claim given back at the end of its run.
TEST(StimulusOwnership, StartClaimsChannelsGiveBackStopReleases) {
    Vcmd v;
    v.claim_ownership(3, false, "startStimulus(0)");
    Vcmd::Ownership o = v.ownership();
    EXPECT_TRUE(o.owned);
    EXPECT_EQ(o.claim_count, 3);
    EXPECT_EQ(o.owner_thread, std::this_thread::get_id());
    EXPECT_EQ(o.owner_text, "startStimulus(0)");

    // A second start from the same thread claims again with its own count.
    v.claim_ownership(2, false, "startStimulus(0)");
    EXPECT_EQ(v.ownership().claim_count, 2);

    v.release_claim();
    EXPECT_TRUE(v.owned());
    v.release_claim();
    EXPECT_FALSE(v.owned());
    v.release_claim(); // a late one changes only the count
    o = v.ownership();
    EXPECT_FALSE(o.owned);
    EXPECT_EQ(o.claim_count, -1);

    // A stop ends a shared ownership while claims are still outstanding.
    v.claim_ownership(4, false, "startStimulus(0)");
    v.release_ownership(false);
    o = v.ownership();
    EXPECT_FALSE(o.owned);
    EXPECT_EQ(o.claim_count, 4);
}

// A start from another thread while the stimulus plays is refused, changes nothing (the owner
// text included) and succeeds once the stop has released it.
TEST(StimulusOwnership, SecondStartFromAnotherThreadIsRefused) {
    Vcmd v;
    v.claim_ownership(3, false, "startStimulus(0)");
    const Thrown refused =
        thrown_on_other_thread([&] { v.claim_ownership(1, false, "startStimulus(1)"); });
    EXPECT_EQ(refused.code, VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_EQ(refused.location, stimulus_location(1164, "claim_ownership"));
    Vcmd::Ownership o = v.ownership();
    EXPECT_TRUE(o.owned);
    EXPECT_EQ(o.claim_count, 3);
    EXPECT_EQ(o.owner_thread, std::this_thread::get_id());
    EXPECT_EQ(o.owner_text, "startStimulus(0)");

    v.release_ownership(false);
    std::thread::id other_id;
    const Thrown accepted = thrown_on_other_thread([&] {
        other_id = std::this_thread::get_id();
        v.claim_ownership(1, false, "startStimulus(1)");
    });
    EXPECT_EQ(accepted.code, VELMORA_ERR_OK);
    o = v.ownership();
    EXPECT_TRUE(o.owned);
    EXPECT_EQ(o.owner_thread, other_id);
    EXPECT_EQ(o.owner_text, "startStimulus(1)");
}

TEST(StimulusOwnership, ClaimOutcomes) {
    struct Case {
        const char* what;
        int first_count; // claim made first on this thread; -1: none
        bool first_exclusive;
        bool from_other_thread;
        int count;
        bool exclusive;
        VELMORA_ERRNUM code;
        unsigned line;
        bool owned_after;
    };
    const Case cases[] = {
        {"exclusive request, owned by this thread", 1, false, false, 1, true,
         VELMORA_ERR_DEVICE_CONTENTION, 1145, true},
        {"exclusive request, owned by another", 1, false, true, 0, true,
         VELMORA_ERR_DEVICE_CONTENTION, 1145, true},
        {"count 0 on a free stimulus", -1, false, false, 0, false, VELMORA_ERR_OK, 0, false},
        {"count 0 while owned by another", 2, false, true, 0, false, VELMORA_ERR_OK, 0, true},
        {"negative count, free", -1, false, false, -1, false, VELMORA_ERR_DEVICE_CONTENTION, 1164,
         false},
        {"negative count, owned by this thread", 2, false, false, -1, false,
         VELMORA_ERR_DEVICE_CONTENTION, 1164, true},
        {"exclusive with count 0, free", -1, false, false, 0, true, VELMORA_ERR_OK, 0, true},
        {"count 1 after an exclusive claim of this thread", 0, true, false, 1, false,
         VELMORA_ERR_OK, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Vcmd v;
        if (c.first_count >= 0) {
            v.claim_ownership(c.first_count, c.first_exclusive, "first");
        }
        const Vcmd::Ownership before = v.ownership();
        const auto claim = [&] { v.claim_ownership(c.count, c.exclusive, "second"); };
        const Thrown t = c.from_other_thread ? thrown_on_other_thread(claim) : thrown_by(claim);
        EXPECT_EQ(t.code, c.code);
        const Vcmd::Ownership after = v.ownership();
        EXPECT_EQ(after.owned, c.owned_after);
        if (c.code != VELMORA_ERR_OK) {
            EXPECT_EQ(t.location, stimulus_location(c.line, "claim_ownership"));
            EXPECT_EQ(after.claim_count, before.claim_count);
            EXPECT_EQ(after.owner_text, before.owner_text);
            EXPECT_EQ(after.exclusive, before.exclusive);
        } else if (c.count == 0 && !c.exclusive) {
            EXPECT_EQ(after.owner_text, before.owner_text);
            EXPECT_EQ(after.claim_count, before.claim_count);
        } else {
            EXPECT_EQ(after.owner_text, "second");
            EXPECT_EQ(after.claim_count, c.count);
        }
    }
}

// Only a forced release ends an exclusive ownership; the claims given back do not.
TEST(StimulusOwnership, ExclusiveOwnershipEndsOnlyWhenForced) {
    Vcmd v;
    v.claim_ownership(0, true, "artifact");
    EXPECT_TRUE(v.ownership().exclusive);
    v.release_claim();
    EXPECT_TRUE(v.owned());
    v.release_ownership(false);
    EXPECT_TRUE(v.owned());
    v.release_ownership(true);
    const Vcmd::Ownership o = v.ownership();
    EXPECT_FALSE(o.owned);
    EXPECT_FALSE(o.exclusive);
}

TEST(StimulusOwnership, CopiesKeepTheFlagsAssignmentsKeepTheirOwn) {
    StimulusDevice hw(kCastra);
    Vcmd owned(&hw);
    owned.add_segment(set(0.01, 0.001));
    owned.delta_count = 3;
    owned.claim_ownership(0, true, "artifact");
    owned.claim_ownership(2, false, "startStimulus(0)");

    const Vcmd copy(owned); // NOLINT(performance-unnecessary-copy-initialization)
    Vcmd::Ownership o = copy.ownership();
    EXPECT_TRUE(o.owned);
    EXPECT_TRUE(o.exclusive);
    EXPECT_EQ(o.claim_count, 2);
    EXPECT_EQ(o.owner_thread, std::thread::id{});
    EXPECT_EQ(o.owner_text, "");
    EXPECT_EQ(copy.segment_count(), 1);
    EXPECT_EQ(copy.delta_count, 3);

    // The playback copy takes segments and counts and keeps its own (free) state; the
    // owned source keeps its state when assigned to.
    Vcmd playback;
    playback = owned;
    EXPECT_FALSE(playback.owned());
    EXPECT_EQ(playback.segment_count(), 1);
    EXPECT_EQ(playback.hardware(), &hw);
    owned = Vcmd(&hw);
    o = owned.ownership();
    EXPECT_TRUE(o.owned);
    EXPECT_EQ(o.claim_count, 2);
    EXPECT_EQ(o.owner_text, "startStimulus(0)");
    EXPECT_EQ(owned.segment_count(), 0);
}

// Two starts on two threads claim, check that they alone hold the stimulus under their own
// name, and give it back, over and over; the channels' releases run on a third thread while
// copies are taken. Run under ThreadSanitizer as well.
TEST(StimulusOwnership, ConcurrentClaimsNeverShareTheStimulus) {
    constexpr int kRounds = 2000;
    Vcmd v;
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> wrong_owner{0};
    std::atomic<int> successes{0};
    std::atomic<bool> done{false};
    const auto start = [&](const std::string& name) {
        for (int i = 0; i < kRounds; ++i) {
            try {
                v.claim_ownership(1, false, name);
            } catch (VELMORA_ERRNUM code) {
                if (code != VELMORA_ERR_DEVICE_CONTENTION) {
                    wrong_owner.fetch_add(1);
                }
                continue;
            }
            if (holders.fetch_add(1) != 0) {
                overlaps.fetch_add(1);
            }
            const Vcmd::Ownership o = v.ownership();
            if (!o.owned || o.owner_text != name || o.owner_thread != std::this_thread::get_id()) {
                wrong_owner.fetch_add(1);
            }
            successes.fetch_add(1);
            holders.fetch_sub(1);
            v.release_claim();
        }
    };
    std::ostringstream discarded; // the refusals' location lines
    vmu::set_trace_stream(&discarded);
    std::thread reader([&] {
        while (!done.load()) {
            const Vcmd copy(v); // NOLINT(performance-unnecessary-copy-initialization)
            (void)copy.owned();
        }
    });
    std::thread a(start, "startStimulus(0)");
    std::thread b(start, "startStimulus(1)");
    a.join();
    b.join();
    done.store(true);
    reader.join();
    vmu::set_trace_stream(nullptr);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(wrong_owner.load(), 0);
    EXPECT_GT(successes.load(), 0);
    EXPECT_FALSE(v.owned());
}

} // namespace
