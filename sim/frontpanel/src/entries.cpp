// The FrontPanel entries: each resolves its handle to the open module, checks what the module
// would check, records the call and hands the request to the module.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>

#include "frontpanel_entries.h"
#include "models.h"
#include "registry.h"

using fpsim::Module;
using fpsim::Registry;

namespace {

// A module reached through a handle, locked for the duration of one entry.
struct Access {
    // Keeps the module alive when a test detaches it during the entry. Declared before the lock
    // because members are destroyed in reverse order: the mutex is released before the module can
    // go away.
    std::shared_ptr<Module> module;
    std::unique_lock<std::mutex> lock;
    // To be checked before anything else. After a failed handle lookup the module is null and no
    // lock is held, so operator-> must not be used then.
    int error = FPSIM_OK;
    Module* operator->() const { return module.get(); }
};

// Resolves the handle under the registry lock, lets that lock go, and only then takes the module's
// lock, so a busy module does not hold up calls on other modules. Entries that must work before a
// design is loaded, such as those for the serial, the PLL and the configuration, pass false for
// needConfigured. Refusals are recorded here, so callers just return the error.
Access access(okUsbFrontPanel_HANDLE h, int callKind, int ep, bool needConfigured) {
    Access a;
    Registry& r = fpsim::registry();
    {
        std::lock_guard rl(r.mutex);
        fpsim::ensureLoaded(r);
        // Membership in the set is tested before the handle is dereferenced, since an unknown
        // pointer may refer to memory already freed.
        if (h == nullptr || r.handles.count(h) == 0) {
            fpsim::recordHandleViolation(r, FPSIM_E_INVALID_ARGUMENT, callKind, ep,
                                         "call with an unknown device handle");
            a.error = FPSIM_E_INVALID_ARGUMENT;
            return a;
        }
        if (!h->module) {
            fpsim::recordHandleViolation(r, FPSIM_E_NOT_OPEN, callKind, ep,
                                         "call on a handle without an open module");
            a.error = FPSIM_E_NOT_OPEN;
            return a;
        }
        a.module = h->module;
    }
    a.lock = std::unique_lock(a.module->mutex);
    Module& m = *a.module;
    // The state is tested after the module's lock is taken because the module can be unplugged or
    // detached between the two locks. A module now owned by another handle is refused in the same
    // way.
    if (!m.plugged || !m.attached || m.openedBy != h) {
        a.error = m.refuse(FPSIM_E_UNPLUGGED, callKind, ep, "call on a module that was unplugged");
    } else if (needConfigured && !m.configured) {
        a.error = m.refuse(FPSIM_E_NOT_CONFIGURED, callKind, ep,
                           "call on a module whose FPGA holds no design");
    }
    return a;
}

// Whether a PLL handle is live; an unknown one is recorded. Checked before any module is locked,
// since the registry lock comes first.
bool knownPll(okPLL22150_HANDLE pll, int callKind) {
    Registry& r = fpsim::registry();
    std::lock_guard lock(r.mutex);
    if (pll != nullptr && r.plls.count(pll) != 0)
        return true;
    fpsim::recordHandleViolation(r, FPSIM_E_INVALID_ARGUMENT, callKind, 0, "unknown PLL handle");
    return false;
}

fpsim_call makeCall(int kind, int ep = 0, int blockSize = 0, int length = 0, unsigned value = 0,
                    unsigned mask = 0) {
    // Zeroed first, so fields without a parameter, such as the result, the text and the data, stay
    // 0 unless the entry sets them.
    fpsim_call c{};
    c.kind = kind;
    c.ep = ep;
    c.block_size = blockSize;
    c.length = length;
    c.value = value;
    c.mask = mask;
    return c;
}

void copyOut(char* buffer, int length, const std::string& text) {
    if (buffer == nullptr || length <= 0)
        return;
    // Keeps one byte for the terminator and cuts what does not fit: "ABCDEFG" into 5 bytes gives
    // "ABCD". A length of 1 gives an empty string.
    const std::size_t n = std::min(static_cast<std::size_t>(length - 1), text.size());
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// Checks the block size of a block-pipe transfer: even, 2 to 1024 bytes, dividing the length.
int checkBlock(Module& m, int callKind, int ep, int blockSize, int length) {
    // Must come before the remainder below, which would divide by zero for a block size of 0. As
    // an example, 2048 bytes in blocks of 512 pass, while 1000 bytes leave a remainder of 488 and
    // are refused.
    if (blockSize < 2 || blockSize > 1024 || blockSize % 2 != 0) {
        return m.refuse(FPSIM_E_INVALID_BLOCK_SIZE, callKind, ep,
                        "block size " + std::to_string(blockSize));
    }
    if (length % blockSize != 0) {
        return m.refuse(FPSIM_E_INVALID_BLOCK_SIZE, callKind, ep,
                        "block size " + std::to_string(blockSize) + " does not divide length " +
                            std::to_string(length));
    }
    return FPSIM_OK;
}

// Checks the shape of a block-pipe read: whole blocks of 1024 bytes, or a last piece of at most
// 1024 bytes read in blocks of 2 (the end of a finite acquisition, the monitor capture). A host
// that reads in other pieces would lose data on a real module, so the read is refused.
int checkReadBlock(Module& m, int callKind, int ep, int blockSize, int length) {
    // The caller has already refused lengths that are odd, zero or negative. So 3072 bytes in
    // blocks of 1024 pass, and so do 512 bytes in blocks of 2, but 1536 in blocks of 1024 or 2048
    // in blocks of 2 do not.
    if (blockSize == 1024 && length % 1024 == 0)
        return FPSIM_OK;
    if (blockSize == 2 && length <= 1024)
        return FPSIM_OK;
    return m.refuse(FPSIM_E_INVALID_BLOCK_SIZE, callKind, ep,
                    "read of " + std::to_string(length) + " bytes in blocks of " +
                        std::to_string(blockSize) +
                        ": reads are whole blocks of 1024 or at most 1024 bytes in blocks of 2");
}

// Serves both pipe writes; callKind decides whether the block size is checked. The checks run in
// order of endpoint, data and block, and the first that fails sets the result. Refused writes are
// logged as well, except those access() already turned away.
int writePipe(okUsbFrontPanel_HANDLE h, int callKind, int ep, int blockSize, int length,
              const unsigned char* data) {
    Access a = access(h, callKind, ep, true);
    if (a.error != FPSIM_OK)
        return a.error;
    Module& m = *a.module;
    fpsim_call call = makeCall(callKind, ep, blockSize, length);
    // The log keeps only as many leading bytes as its record holds. This runs before the arguments
    // are checked, so it needs its own test for a null buffer and for a negative length, which
    // would become a huge size.
    if (data != nullptr && length > 0) {
        std::memcpy(call.data, data, std::min<std::size_t>(length, sizeof call.data));
    }
    int result = FPSIM_OK;
    if (ep < 0x80 || ep > 0x9F) {
        result =
            m.refuse(FPSIM_E_INVALID_ENDPOINT, callKind, ep, "pipe-in endpoint outside 0x80-0x9F");
    } else if (data == nullptr || length <= 0) {
        result = m.refuse(FPSIM_E_INVALID_ARGUMENT, callKind, ep, "pipe write without data");
    } else if (callKind == FPSIM_CALL_WRITE_BLOCK_PIPE &&
               (result = checkBlock(m, callKind, ep, blockSize, length)) != FPSIM_OK) {
        // refused
    } else {
        // A plain write has no block size and passes its whole length as one block.
        result = m.writePipe(ep, callKind == FPSIM_CALL_WRITE_BLOCK_PIPE ? blockSize : length, data,
                             length, callKind);
    }
    call.result = result;
    m.logCall(call);
    if (result >= 0) {
        // Released first because a woken read has to take this module's lock to look for data
        // again.
        a.lock.unlock();
        fpsim::wakeAll();
    }
    return result;
}

// Pipe reads now waiting for data, on any module (fpsim_waiting_reads).
std::atomic<int> waitingReads{0};

// Tries the read, and if there is too little data waits without any lock and tries again, until
// data, an error or the deadline ends it. Each round resolves the handle and checks the arguments
// anew, because the module can be unplugged, closed or reset while the read waits.
int readPipe(okUsbFrontPanel_HANDLE h, int callKind, int ep, int blockSize, int length,
             unsigned char* data) {
    const auto pace = fpsim::pacing();
    // Fixed once for all rounds and measured on the steady clock, so a read times out even while
    // the simulated clock stands still.
    const int64_t deadline = fpsim::steadyNowNs() + static_cast<int64_t>(pace.timeoutMs) * 1000000;
    for (;;) {
        // Sampled before the module is examined. A wake that arrives between the failed try and
        // the wait then shows as a changed sequence; sampled later, it would be missed and the
        // read could sleep until its deadline.
        const uint64_t seen = fpsim::wakeSequence();
        int64_t wakeAt = deadline;
        {
            Access a = access(h, callKind, ep, true);
            if (a.error != FPSIM_OK)
                return a.error;
            Module& m = *a.module;
            fpsim_call call = makeCall(callKind, ep, blockSize, length);
            // Only the round that ends the read logs it, so a read that waited several times still
            // appears once.
            const auto finish = [&](int result) {
                call.result = result;
                m.logCall(call);
                return result;
            };
            if (ep < 0xA0 || ep > 0xBF) {
                return finish(m.refuse(FPSIM_E_INVALID_ENDPOINT, callKind, ep,
                                       "pipe-out endpoint outside 0xA0-0xBF"));
            }
            // Endpoint 0xA1 exists only on model 2; the null test covers modules whose device type
            // has no model.
            if (ep != 0xA0 && !(ep == 0xA1 && m.model != nullptr && m.model->model == 2)) {
                return finish(m.refuse(FPSIM_E_INVALID_ENDPOINT, callKind, ep,
                                       "pipe-out not in the design of this model"));
            }
            if (data == nullptr || length <= 0 || length % 2 != 0) {
                return finish(m.refuse(FPSIM_E_INVALID_ARGUMENT, callKind, ep,
                                       "pipe read of " + std::to_string(length) +
                                           " bytes or without a buffer"));
            }
            if (callKind == FPSIM_CALL_READ_BLOCK_PIPE) {
                const int r = checkReadBlock(m, callKind, ep, blockSize, length);
                if (r != FPSIM_OK)
                    return finish(r);
            }
            // Injected faults are met only by reads with good arguments, at most one per read, and
            // without waiting for the deadline. With one timeout and one failed read pending, the
            // next read times out and the one after it fails in transfer.
            if (m.timeoutFaults > 0) {
                --m.timeoutFaults;
                return finish(FPSIM_E_TIMEOUT);
            }
            if (m.failedReadFaults > 0) {
                --m.failedReadFaults;
                return finish(FPSIM_E_TRANSFER);
            }
            int want = length;
            // Asks for half the length, rounded down to an even number and at least 2 bytes: 1024
            // becomes 512 and 6 becomes 2.
            if (m.shortReadFaults > 0)
                want = std::max(2, (length / 2) & ~1);
            // Read again in every round, since the clock moves and a test can change the mode
            // while the read waits.
            const auto now = fpsim::pacing();
            int64_t needSimNs = 0;
            const auto got =
                m.tryRead(ep, data, want, now.nowNs, now.mode == FPSIM_PACE_UNPACED, needSimNs);
            if (got) {
                // The fault is used up only when the short read is delivered, so rounds that end
                // in waiting leave it pending for the next try.
                if (want != length)
                    --m.shortReadFaults;
                return finish(*got);
            }
            // Tested after the try, so data that is there at the deadline is still delivered, and
            // even a timeout of 0 gets one try.
            if (fpsim::steadyNowNs() >= deadline)
                return finish(FPSIM_E_TIMEOUT);
            if (now.mode == FPSIM_PACE_REALTIME && needSimNs > now.nowNs) {
                // Turns the simulated time still missing into wall time: 10 ms at speed 2 is a
                // wait of 5 ms. The extra 1000 ns makes up for the fraction cut off by the cast,
                // so the read does not wake just too early. In the other modes the wait lasts
                // until a wake or the deadline.
                const auto wall =
                    static_cast<int64_t>(static_cast<double>(needSimNs - now.nowNs) / now.speed);
                wakeAt = std::min(deadline, fpsim::steadyNowNs() + wall + 1000);
            }
        }
        // Raised only after the block above has released the module, so a test that sees the count
        // can call control functions on that module without blocking on this read.
        waitingReads.fetch_add(1);
        fpsim::waitForWake(seen, wakeAt);
        waitingReads.fetch_sub(1);
    }
}

} // namespace

extern "C" {

int fpsim_waiting_reads(void) { return waitingReads.load(); }

okUsbFrontPanel_HANDLE okUsbFrontPanel_Construct(void) {
    auto* h = new fpsim_device_handle();
    Registry& r = fpsim::registry();
    std::lock_guard lock(r.mutex);
    fpsim::ensureLoaded(r);
    // The set is what makes a handle valid: the entries refuse pointers that are not in it.
    r.handles.insert(h);
    return h;
}

void okUsbFrontPanel_Destruct(okUsbFrontPanel_HANDLE h) {
    Registry& r = fpsim::registry();
    std::lock_guard lock(r.mutex);
    // Erasing doubles as the validity test, so a second destruct of the same handle finds nothing
    // to erase and is recorded instead of freeing twice.
    if (h == nullptr || r.handles.erase(h) == 0) {
        fpsim::recordHandleViolation(r, FPSIM_E_INVALID_ARGUMENT, FPSIM_CALL_CLOSE, 0,
                                     "destruct of an unknown handle");
        return;
    }
    // The inner scope ends before the delete, so the module's mutex is released before the handle
    // drops its reference, which may be the last one to a detached module.
    if (h->module) {
        std::lock_guard ml(h->module->mutex);
        // Ownership is cleared only if it is still this handle's, so that another handle's claim
        // survives.
        if (h->module->openedBy == h)
            h->module->openedBy = nullptr;
        h->module->logCall(makeCall(FPSIM_CALL_CLOSE));
    }
    delete h;
}

int okUsbFrontPanel_GetDeviceCount(okUsbFrontPanel_HANDLE h) {
    Registry& r = fpsim::registry();
    std::lock_guard lock(r.mutex);
    fpsim::ensureLoaded(r);
    if (h == nullptr || r.handles.count(h) == 0) {
        fpsim::recordHandleViolation(r, FPSIM_E_INVALID_ARGUMENT, 0, 0,
                                     "device count on an unknown handle");
        return 0;
    }
    // Takes a new snapshot that okUsbFrontPanel_GetDeviceListSerial then indexes. Modules attached
    // or unplugged later do not change it until the next count, so the count has to be called
    // first.
    h->list.clear();
    for (auto& m : r.modules) {
        std::lock_guard ml(m->mutex);
        // A module open through another handle is not listed.
        if (m->plugged && m->attached && (m->openedBy == nullptr || m->openedBy == h))
            h->list.push_back(m->serial);
    }
    return static_cast<int>(h->list.size());
}

void okUsbFrontPanel_GetDeviceListSerial(okUsbFrontPanel_HANDLE h, int index, char* buffer,
                                         int length) {
    Registry& r = fpsim::registry();
    std::lock_guard lock(r.mutex);
    // Done before any check, so the caller finds an empty string rather than old content when the
    // call is refused.
    copyOut(buffer, length, "");
    if (h == nullptr || r.handles.count(h) == 0) {
        fpsim::recordHandleViolation(r, FPSIM_E_INVALID_ARGUMENT, 0, 0,
                                     "device list on an unknown handle");
        return;
    }
    if (buffer == nullptr || length <= 0 || index < 0 ||
        index >= static_cast<int>(h->list.size())) {
        fpsim::recordHandleViolation(r, FPSIM_E_INVALID_ARGUMENT, 0, 0,
                                     "device list index " + std::to_string(index) +
                                         " outside the last count");
        return;
    }
    copyOut(buffer, length, h->list[static_cast<std::size_t>(index)]);
}

int okUsbFrontPanel_OpenBySerial(okUsbFrontPanel_HANDLE h, const char* serial) {
    Registry& r = fpsim::registry();
    std::lock_guard lock(r.mutex);
    fpsim::ensureLoaded(r);
    if (h == nullptr || r.handles.count(h) == 0) {
        fpsim::recordHandleViolation(r, FPSIM_E_INVALID_ARGUMENT, FPSIM_CALL_OPEN, 0,
                                     "open on an unknown handle");
        return FPSIM_E_INVALID_ARGUMENT;
    }
    if (h->module) {
        std::lock_guard ml(h->module->mutex);
        if (h->module->openedBy == h)
            h->module->openedBy = nullptr;
        h->module.reset();
    }
    if (serial == nullptr) {
        fpsim::recordHandleViolation(r, FPSIM_E_INVALID_ARGUMENT, FPSIM_CALL_OPEN, 0,
                                     "open without a serial");
        return FPSIM_E_INVALID_ARGUMENT;
    }
    auto m = fpsim::findModule(r, serial);
    // An unknown serial is neither recorded as a violation nor logged, as there is no module whose
    // log could take it.
    if (!m)
        return FPSIM_E_NOT_FOUND;
    std::lock_guard ml(m->mutex);
    fpsim_call call = makeCall(FPSIM_CALL_OPEN);
    copyOut(call.text, sizeof call.text, serial);
    int result = FPSIM_OK;
    // An unplugged module looks the same to the host as one that does not exist, but here the
    // failed open is logged in the module.
    if (!m->plugged) {
        result = FPSIM_E_NOT_FOUND;
    } else if (m->openedBy != nullptr) {
        result = FPSIM_E_BUSY;
    } else {
        // Both sides of the link are set together under the two locks; access() needs the handle's
        // module and the module's owner to agree.
        m->openedBy = h;
        h->module = m;
    }
    call.result = result;
    m->logCall(call);
    return result;
}

void okUsbFrontPanel_GetSerialNumber(okUsbFrontPanel_HANDLE h, char* buffer, int length) {
    copyOut(buffer, length, "");
    Access a = access(h, FPSIM_CALL_GET_SERIAL, 0, false);
    if (a.error != FPSIM_OK)
        return;
    copyOut(buffer, length, a->serial);
    a->logCall(makeCall(FPSIM_CALL_GET_SERIAL));
}

void okUsbFrontPanel_GetDeviceID(okUsbFrontPanel_HANDLE h, char* buffer, int length) {
    copyOut(buffer, length, "");
    Access a = access(h, FPSIM_CALL_GET_DEVICE_ID, 0, false);
    if (a.error != FPSIM_OK)
        return;
    // Built from the whole range rather than as a C string, so zero bytes inside the ID do not cut
    // it short; only the buffer length does.
    copyOut(buffer, length, std::string(a->deviceId.begin(), a->deviceId.end()));
    a->logCall(makeCall(FPSIM_CALL_GET_DEVICE_ID));
}

int okUsbFrontPanel_GetPLL22150Configuration(okUsbFrontPanel_HANDLE h, okPLL22150_HANDLE pll) {
    if (!knownPll(pll, FPSIM_CALL_GET_PLL))
        return FPSIM_E_INVALID_ARGUMENT;
    Access a = access(h, FPSIM_CALL_GET_PLL, 0, false);
    if (a.error != FPSIM_OK)
        return a.error;
    // Replaces the whole state of the PLL handle, including values set on it before. To change one
    // setting of a module, read its state into a handle, alter it there and write it back.
    pll->state = a->pll;
    a->logCall(makeCall(FPSIM_CALL_GET_PLL));
    return FPSIM_OK;
}

int okUsbFrontPanel_SetPLL22150Configuration(okUsbFrontPanel_HANDLE h, okPLL22150_HANDLE pll) {
    if (!knownPll(pll, FPSIM_CALL_SET_PLL))
        return FPSIM_E_INVALID_ARGUMENT;
    Access a = access(h, FPSIM_CALL_SET_PLL, 0, false);
    if (a.error != FPSIM_OK)
        return a.error;
    // The setters of a PLL handle change only that handle; this copy is what brings their values
    // to the module. Later changes to the handle need another call.
    a->pll = pll->state;
    fpsim_call call = makeCall(FPSIM_CALL_SET_PLL);
    call.pll_p = pll->state.p;
    call.pll_q = pll->state.q;
    call.pll_output_source = pll->state.outputSource;
    call.pll_output_enable = pll->state.outputEnable;
    a->logCall(call);
    return FPSIM_OK;
}

int okUsbFrontPanel_ConfigureFPGA(okUsbFrontPanel_HANDLE h, const char* bitFile) {
    // Does not ask for a configured module, since this call is what loads the design.
    Access a = access(h, FPSIM_CALL_CONFIGURE, 0, false);
    if (a.error != FPSIM_OK)
        return a.error;
    Module& m = *a.module;
    fpsim_call call = makeCall(FPSIM_CALL_CONFIGURE);
    if (bitFile != nullptr)
        copyOut(call.text, sizeof call.text, bitFile);
    const auto finish = [&](int result) {
        call.result = result;
        m.logCall(call);
        return result;
    };
    // Configuring replaces the design: whatever held before is gone even when this one fails.
    m.configured = false;
    m.resetDesign();
    if (bitFile == nullptr) {
        return finish(m.refuse(FPSIM_E_INVALID_ARGUMENT, FPSIM_CALL_CONFIGURE, 0,
                               "configure without a bit file"));
    }
    std::ifstream in(bitFile, std::ios::binary);
    if (!in) {
        return finish(m.refuse(FPSIM_E_FILE, FPSIM_CALL_CONFIGURE, 0,
                               std::string("bit file not found: ") + bitFile));
    }
    std::string magic;
    std::string design;
    // Only the first two lines matter: the magic and then "design=" with the name. Missing lines
    // leave empty strings, which the test below refuses through the missing prefix.
    std::getline(in, magic);
    std::getline(in, design);
    if (magic != fpsim::kBitFileMagic || design.rfind("design=", 0) != 0) {
        return finish(m.refuse(FPSIM_E_BAD_BITFILE, FPSIM_CALL_CONFIGURE, 0,
                               std::string("not a bit file: ") + bitFile));
    }
    // Drops the 7 characters of "design=", so "design=abc" leaves "abc". The name must equal the
    // model's design exactly.
    design = design.substr(7);
    if (m.model == nullptr || design != m.model->design) {
        return finish(m.refuse(FPSIM_E_BAD_BITFILE, FPSIM_CALL_CONFIGURE, 0,
                               "bit file of design " + design + " on a module of device type " +
                                   std::to_string(m.deviceType)));
    }
    // Set only after every check has passed; each refusal above returns with the module left
    // unconfigured.
    m.configured = true;
    return finish(FPSIM_OK);
}

int okUsbFrontPanel_ResetFPGA(okUsbFrontPanel_HANDLE h) {
    Access a = access(h, FPSIM_CALL_RESET, 0, true);
    if (a.error != FPSIM_OK)
        return a.error;
    // Puts the design back to its reset state but leaves the configured flag alone, so no new bit
    // file is needed afterwards.
    a->resetDesign();
    fpsim_call call = makeCall(FPSIM_CALL_RESET);
    call.result = FPSIM_OK;
    a->logCall(call);
    return FPSIM_OK;
}

void okUsbFrontPanel_UpdateWireIns(okUsbFrontPanel_HANDLE h) {
    Access a = access(h, FPSIM_CALL_UPDATE_WIRE_INS, 0, true);
    if (a.error != FPSIM_OK)
        return;
    a->updateWireIns();
    a->logCall(makeCall(FPSIM_CALL_UPDATE_WIRE_INS));
}

int okUsbFrontPanel_SetWireInValue(okUsbFrontPanel_HANDLE h, int ep, unsigned int value,
                                   unsigned int mask) {
    Access a = access(h, FPSIM_CALL_SET_WIRE_IN, ep, true);
    if (a.error != FPSIM_OK)
        return a.error;
    fpsim_call call = makeCall(FPSIM_CALL_SET_WIRE_IN, ep, 0, 0, value, mask);
    if (ep < 0x00 || ep > 0x1F) {
        // A refused endpoint falls through to the log below, so the attempt shows up among the
        // calls with its error as the result.
        call.result = a->refuse(FPSIM_E_INVALID_ENDPOINT, FPSIM_CALL_SET_WIRE_IN, ep,
                                "wire-in outside 0x00-0x1F");
    } else {
        a->setWireIn(ep, value, mask);
        call.result = FPSIM_OK;
    }
    a->logCall(call);
    return call.result;
}

void okUsbFrontPanel_UpdateWireOuts(okUsbFrontPanel_HANDLE h) {
    Access a = access(h, FPSIM_CALL_UPDATE_WIRE_OUTS, 0, true);
    if (a.error != FPSIM_OK)
        return;
    a->updateWireOuts();
    a->logCall(makeCall(FPSIM_CALL_UPDATE_WIRE_OUTS));
}

unsigned int okUsbFrontPanel_GetWireOutValue(okUsbFrontPanel_HANDLE h, int ep) {
    Access a = access(h, FPSIM_CALL_GET_WIRE_OUT, ep, true);
    // Zero is also a valid wire value, so the host cannot tell a refusal from it; a test finds the
    // refusal in the violations.
    if (a.error != FPSIM_OK)
        return 0;
    fpsim_call call = makeCall(FPSIM_CALL_GET_WIRE_OUT, ep);
    unsigned int value = 0;
    if (ep < 0x20 || ep > 0x3F) {
        call.result = a->refuse(FPSIM_E_INVALID_ENDPOINT, FPSIM_CALL_GET_WIRE_OUT, ep,
                                "wire-out outside 0x20-0x3F");
    } else {
        value = a->wireOut(ep);
        call.value = value;
    }
    a->logCall(call);
    return value;
}

int okUsbFrontPanel_ActivateTriggerIn(okUsbFrontPanel_HANDLE h, int ep, int bit) {
    Access a = access(h, FPSIM_CALL_TRIGGER_IN, ep, true);
    if (a.error != FPSIM_OK)
        return a.error;
    // The bit number travels in the record's value field. It is stored before the range check, so
    // a negative bit appears there as a large unsigned number.
    fpsim_call call = makeCall(FPSIM_CALL_TRIGGER_IN, ep, 0, 0, static_cast<unsigned>(bit));
    if (ep < 0x40 || ep > 0x5F) {
        call.result = a->refuse(FPSIM_E_INVALID_ENDPOINT, FPSIM_CALL_TRIGGER_IN, ep,
                                "trigger-in outside 0x40-0x5F");
    } else if (bit < 0 || bit > 31) {
        call.result = a->refuse(FPSIM_E_INVALID_ARGUMENT, FPSIM_CALL_TRIGGER_IN, ep,
                                "trigger bit outside 0-31");
    } else {
        call.result = a->triggerIn(ep, bit);
    }
    a->logCall(call);
    // The lock goes first because a woken read needs it. Unlike writePipe, this wakes the waiting
    // reads even when the trigger was refused; they merely try again.
    a.lock.unlock();
    fpsim::wakeAll();
    return call.result;
}

void okUsbFrontPanel_UpdateTriggerOuts(okUsbFrontPanel_HANDLE h) {
    Access a = access(h, FPSIM_CALL_UPDATE_TRIGGER_OUTS, 0, true);
    if (a.error != FPSIM_OK)
        return;
    // Checked and logged like the other updates, but no trigger state is fetched from the module.
    a->logCall(makeCall(FPSIM_CALL_UPDATE_TRIGGER_OUTS));
}

int okUsbFrontPanel_WriteToPipeIn(okUsbFrontPanel_HANDLE h, int ep, int length,
                                  const unsigned char* data) {
    // The 0 is only recorded as the block size; the block checks are skipped for this call kind.
    // The plain read below does the same.
    return writePipe(h, FPSIM_CALL_WRITE_PIPE, ep, 0, length, data);
}

int okUsbFrontPanel_WriteToBlockPipeIn(okUsbFrontPanel_HANDLE h, int ep, int blockSize, int length,
                                       const unsigned char* data) {
    return writePipe(h, FPSIM_CALL_WRITE_BLOCK_PIPE, ep, blockSize, length, data);
}

int okUsbFrontPanel_ReadFromPipeOut(okUsbFrontPanel_HANDLE h, int ep, int length,
                                    unsigned char* data) {
    return readPipe(h, FPSIM_CALL_READ_PIPE, ep, 0, length, data);
}

int okUsbFrontPanel_ReadFromBlockPipeOut(okUsbFrontPanel_HANDLE h, int ep, int blockSize,
                                         int length, unsigned char* data) {
    return readPipe(h, FPSIM_CALL_READ_BLOCK_PIPE, ep, blockSize, length, data);
}

okPLL22150_HANDLE okPLL22150_Construct(void) {
    auto* p = new fpsim_pll_handle();
    Registry& r = fpsim::registry();
    std::lock_guard lock(r.mutex);
    r.plls.insert(p);
    return p;
}

void okPLL22150_Destruct(okPLL22150_HANDLE pll) {
    Registry& r = fpsim::registry();
    std::lock_guard lock(r.mutex);
    // As with device handles, erasing from the set is the validity test and keeps a handle from
    // being freed twice.
    if (pll == nullptr || r.plls.erase(pll) == 0) {
        fpsim::recordHandleViolation(r, FPSIM_E_INVALID_ARGUMENT, 0, 0,
                                     "destruct of an unknown PLL handle");
        return;
    }
    delete pll;
}

namespace {
// Returns null for a handle that is not registered, after recording it. The setters below answer
// that with 0, and with 1 on success, not with the FPSIM codes of the device entries.
fpsim_pll_handle* livePll(okPLL22150_HANDLE pll) {
    Registry& r = fpsim::registry();
    std::lock_guard lock(r.mutex);
    if (pll == nullptr || r.plls.count(pll) == 0) {
        fpsim::recordHandleViolation(r, FPSIM_E_INVALID_ARGUMENT, 0, 0,
                                     "call on an unknown PLL handle");
        return nullptr;
    }
    return pll;
}
} // namespace

int okPLL22150_SetVCOParameters(okPLL22150_HANDLE pll, int p, int q) {
    fpsim_pll_handle* h = livePll(pll);
    if (h == nullptr)
        return 0;
    h->state.p = p;
    h->state.q = q;
    return 1;
}

int okPLL22150_SetOutputSource(okPLL22150_HANDLE pll, int output, int source) {
    fpsim_pll_handle* h = livePll(pll);
    if (h == nullptr || output < 0 || output > 5)
        return 0;
    // Outputs 1 to 5 are accepted and answered with 1, but only output 0 is kept, as the state
    // holds a single source.
    if (output == 0)
        h->state.outputSource = source;
    return 1;
}

int okPLL22150_SetOutputEnable(okPLL22150_HANDLE pll, int output, int enable) {
    fpsim_pll_handle* h = livePll(pll);
    if (h == nullptr || output < 0 || output > 5)
        return 0;
    if (output == 0)
        h->state.outputEnable = enable != 0 ? 1 : 0;
    return 1;
}

} // extern "C"
