// Lock annotations for clang's thread-safety analysis (-Wthread-safety), and a mutex
// and guard that carry them. Other compilers see plain code.
#pragma once

#include <mutex>

#if defined(__clang__)
#define TALV_TSA(x) __attribute__((x))
#else
#define TALV_TSA(x)
#endif

#define TALV_CAPABILITY(name) TALV_TSA(capability(name))
#define TALV_SCOPED_CAPABILITY TALV_TSA(scoped_lockable)
#define TALV_GUARDED_BY(lock) TALV_TSA(guarded_by(lock))
#define TALV_PT_GUARDED_BY(lock) TALV_TSA(pt_guarded_by(lock))
#define TALV_REQUIRES(...) TALV_TSA(requires_capability(__VA_ARGS__))
#define TALV_EXCLUDES(...) TALV_TSA(locks_excluded(__VA_ARGS__))
#define TALV_ACQUIRE(...) TALV_TSA(acquire_capability(__VA_ARGS__))
#define TALV_RELEASE(...) TALV_TSA(release_capability(__VA_ARGS__))

namespace platform {

// std::mutex with the capability the analysis tracks.
class TALV_CAPABILITY("mutex") Mutex {
  public:
    void lock() TALV_ACQUIRE() { mutex_.lock(); }
    void unlock() TALV_RELEASE() { mutex_.unlock(); }
    std::mutex& native() { return mutex_; }

  private:
    std::mutex mutex_;
};

// Holds a Mutex for its scope.
class TALV_SCOPED_CAPABILITY MutexGuard {
  public:
    explicit MutexGuard(Mutex& mutex) TALV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexGuard() TALV_RELEASE() { mutex_.unlock(); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

  private:
    Mutex& mutex_;
};

}  // namespace platform
