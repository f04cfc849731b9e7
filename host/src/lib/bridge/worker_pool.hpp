#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvarin::bridge {

// Background threads for bridge calls that touch files. Tasks run in the order
// they were queued (one thread by default), so a page's set followed by a get
// is seen in that order even when it does not wait in between.
class WorkerPool {
public:
    explicit WorkerPool(unsigned threads = 1);
    ~WorkerPool();  // finishes queued tasks, then joins
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(std::function<void()> task);
    // Runs everything queued so far, then stops accepting tasks.
    void stop();

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace kelvarin::bridge
