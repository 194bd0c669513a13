// Holds a mutex on a thread of its own, as another task of the library (a running acquisition,
// a procedure) holds a device's lock, until the object goes.
#pragma once

#include "vmu/lock.h"

#include <boost/thread/thread.hpp>

#include <condition_variable>
#include <mutex>

namespace velmora_test {

class LockHolder {
public:
    // Returns once the mutex is held.
    explicit LockHolder(vmu::Mutex& mutex)
        : thread_([this, &mutex] {
              mutex.lock();
              {
                  std::lock_guard lock(m_);
                  held_ = true;
              }
              changed_.notify_all();
              std::unique_lock lock(m_);
              changed_.wait(lock, [this] { return release_; });
              mutex.unlock();
          }) {
        std::unique_lock lock(m_);
        changed_.wait(lock, [this] { return held_; });
    }
    ~LockHolder() {
        {
            std::lock_guard lock(m_);
            release_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

private:
    std::mutex m_;
    std::condition_variable changed_;
    bool held_ = false;
    bool release_ = false;
    boost::thread thread_;
};

} // namespace velmora_test
