// A value behind one lock that, like the managed states' locks, becomes unusable for the
// rest of the run when a holder fails (throws) while holding it. Commands then report
// kPoisonedLock; shutdown paths skip their work.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

#include "base/result.h"

namespace pelmora {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
public:
    class Lock {
    public:
        Lock(Guarded& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Lock(Lock&&) = default;
        ~Lock() {
            if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

    private:
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    // The lock, or kPoisonedLock when an earlier holder failed inside.
    Result<Lock> lock() {
        Lock guard(*this);
        if (poisoned_) return make_error(kPoisonedLock);
        return guard;
    }

    bool poisoned() const { return poisoned_; }
    // For tests of the poisoned paths.
    void poison_for_test() { poisoned_ = true; }

private:
    std::mutex mutex_;
    T value_{};
    bool poisoned_ = false;
};

}  // namespace pelmora
