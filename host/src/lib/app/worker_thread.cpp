/*
 * Runs one task on a new thread while the caller blocks, once with the Windows API and once with
 * pthreads. Both hand the thread a pointer to a Job on the caller's stack, which is valid only
 * because the caller waits for the thread to end before it returns. An exception from the task
 * travels back in that Job and is thrown again after the wait.
 */
#include "app/worker_thread.hpp"

#include <exception>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace kelvarin::app {
namespace {

struct Job {
    const std::function<void()>* task;
    std::string name;
    std::exception_ptr error;
};

void run_job(Job& job) {
    try {
        (*job.task)();
    } catch (...) {
        // An exception must not leave a thread's entry function, as that would end the process.
        job.error = std::current_exception();
    }
}

}  // namespace

#ifdef _WIN32
void run_on_worker(std::size_t stack_size, const std::string& name, const std::function<void()>& task) {
    Job job{&task, name, nullptr};
    // The flag makes stack_size the reserved size; without it the value would set the initially
    // committed part.
    HANDLE thread = CreateThread(
        nullptr, stack_size,
        [](LPVOID arg) -> DWORD {
            run_job(*static_cast<Job*>(arg));
            return 0;
        },
        &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) throw ThreadCreateError("error " + std::to_string(GetLastError()));
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    if (job.error) std::rethrow_exception(job.error);
}
#else
void run_on_worker(std::size_t stack_size, const std::string& name, const std::function<void()>& task) {
    Job job{&task, name, nullptr};
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) throw ThreadCreateError(std::generic_category().message(rc));
    int rc = pthread_attr_setstacksize(&attr, stack_size);
    pthread_t thread{};
    if (rc == 0) {
        rc = pthread_create(
            &thread, &attr,
            [](void* arg) -> void* {
                auto& j = *static_cast<Job*>(arg);
                // Linux limits thread names to 15 bytes.
                pthread_setname_np(pthread_self(), j.name.substr(0, 15).c_str());
                run_job(j);
                return nullptr;
            },
            &job);
    }
    // Reached whether or not the earlier calls succeeded, so the attributes are released before
    // any throw.
    pthread_attr_destroy(&attr);
    if (rc != 0) throw ThreadCreateError(std::generic_category().message(rc));
    pthread_join(thread, nullptr);
    if (job.error) std::rethrow_exception(job.error);
}
#endif

}  // namespace kelvarin::app
