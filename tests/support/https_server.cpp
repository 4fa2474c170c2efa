#include "tests/support/https_server.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <stdexcept>

namespace testsupport {

HttpsServer::HttpsServer(const CertFiles& files)
    : server_(std::make_unique<httplib::SSLServer>(files.cert.c_str(), files.key.c_str())) {
    if (!server_->is_valid()) throw std::runtime_error("test service: TLS setup failed");
    // An answer goes out as two writes (head, then body). With Nagle's
    // algorithm the body waits for the client's delayed acknowledgement of
    // the head, some 40 ms per request; a real service does not pause so.
    server_->set_tcp_nodelay(true);
}

HttpsServer::~HttpsServer() { stop(); }

void HttpsServer::start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test service: cannot bind 127.0.0.1");

    // stop() only reaches a loop that counts as running. The loop makes its
    // task queue right after it starts to count as running, so making the
    // queue is the signal; the loop's end is one too, should it end first.
    struct Ready {
        std::mutex mu;
        std::condition_variable cv;
        bool set = false;
        std::atomic<bool> ended{false};
        void signal() {
            {
                std::lock_guard<std::mutex> lk(mu);
                set = true;
            }
            cv.notify_all();
        }
    };
    auto ready = std::make_shared<Ready>();
    server_->new_task_queue = [ready, make = server_->new_task_queue] {
        ready->signal();
        return make();
    };

    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);  // inherited by the thread and the server's pool
    thread_ = std::thread([s = server_.get(), ready] {
        s->listen_after_bind();
        ready->ended = true;
        ready->signal();
    });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    std::unique_lock<std::mutex> lk(ready->mu);
    ready->cv.wait(lk, [&] { return ready->set; });
    lk.unlock();
    // Should another version of the library make its queue before it counts
    // as running, the gap is a few instructions of its start: wait it out.
    while (!ready->ended && !server_->is_running()) std::this_thread::yield();
}

void HttpsServer::stop() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace testsupport
