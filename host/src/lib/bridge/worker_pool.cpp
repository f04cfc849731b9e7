/*
 * Workers share one mutex-guarded queue and stop flag, which together decide whether a thread
 * sleeps, takes a task or ends.
 */
#include "bridge/worker_pool.hpp"

namespace kelvarin::bridge {

WorkerPool::WorkerPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        // A late task is dropped without telling the caller.
        if (stopping_) return;
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void WorkerPool::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) {
        // Nothing is joinable when the destructor repeats an explicit stop().
        if (t.joinable()) t.join();
    }
}

void WorkerPool::loop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            // Empty here implies stopping: with two tasks left, both still run first.
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs unlocked, so a task can itself call post().
        task();
    }
}

}  // namespace kelvarin::bridge
