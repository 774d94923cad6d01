#include "http/semaphore.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <utility>

namespace gatrix::http {

namespace asio = boost::asio;

struct Semaphore::Waiter {
    Waiter(const asio::any_io_executor& executor, Clock::time_point deadline) : timer(executor, deadline) {}
    asio::steady_timer timer;  // touched only on the waiter's own executor
    bool granted = false;      // under the semaphore's mutex
};

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        reset();
        owner_ = std::move(other.owner_);
    }
    return *this;
}

void Semaphore::Permit::reset() noexcept {
    if (owner_) std::exchange(owner_, nullptr)->release();
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
    std::lock_guard lock(mutex_);
    return try_take_locked();
}

std::optional<Semaphore::Permit> Semaphore::try_take_locked() {
    if (available_ == 0 || !waiters_.empty()) return std::nullopt;
    --available_;
    return Permit(shared_from_this());
}

void Semaphore::release() noexcept {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            ++available_;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
        next->granted = true;  // the permit passes straight to it
    }
    // The timer belongs to the waiter's executor, which may run on another thread.
    try {
        asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
    } catch (...) {
        // Posting failed (the executor is gone): the waiter's frame is being torn down, and its
        // clean-up finds the permit granted and gives it back.
    }
}

std::size_t Semaphore::available() const {
    std::lock_guard lock(mutex_);
    return available_;
}

std::size_t Semaphore::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

asio::awaitable<std::optional<Semaphore::Permit>> Semaphore::acquire(Clock::time_point deadline,
                                                                     std::size_t max_waiting) {
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        if (auto permit = try_take_locked()) co_return std::move(permit);
        if (waiters_.size() >= max_waiting || deadline <= Clock::now()) co_return std::nullopt;
        waiter = std::make_shared<Waiter>(executor, deadline);
        waiters_.push_back(waiter);
    }

    // Whatever ends the wait (the permit, the deadline, a cancellation, or the frame destroyed
    // with its io_context), the waiter leaves the queue, and a permit granted too late goes back.
    struct Leave {
        Semaphore& self;
        const std::shared_ptr<Waiter>& waiter;
        bool kept = false;
        ~Leave() {
            bool give_back = false;
            {
                std::lock_guard lock(self.mutex_);
                if (waiter->granted) {
                    give_back = !kept;
                } else {
                    auto it = std::find(self.waiters_.begin(), self.waiters_.end(), waiter);
                    if (it != self.waiters_.end()) self.waiters_.erase(it);
                }
            }
            if (give_back) self.release();
        }
    } leave{*this, waiter};

    try {
        boost::system::error_code ec;
        co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } catch (const std::exception&) {
        // A cancellation raised as an exception ends the wait like any other.
    }
    std::lock_guard lock(mutex_);
    if (!waiter->granted) co_return std::nullopt;
    leave.kept = true;
    co_return Permit(shared_from_this());
}

}  // namespace gatrix::http
