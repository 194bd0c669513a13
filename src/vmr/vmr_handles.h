// Test hooks of the exported recording functions.
#pragma once

#include <cstddef>
#include <functional>

namespace OrvanecAPI {

// Called by every vmrw_ and vmrr_ function given a valid handle, once the call holds its
// writer or reader and before it uses it (vmrw_finalize and vmrr_close: once they have taken
// it out of its slot; a read: with its reader's turn), so that a test can hold a call there
// while another thread finalises or closes the handle. Set it while no call runs; an empty
// function removes it.
void vmr_set_call_hook(std::function<void()> hook);

// Lets writer registration take only the writer table's slots below n (131072 again to undo),
// so that a test meets a full table without 131072 writers. Set it while no call runs.
void vmr_limit_writer_slots(std::size_t n);

} // namespace OrvanecAPI
