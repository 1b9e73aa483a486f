#include "client/http/blocking_pool.h"

namespace mossgate::client {

BlockingPool::BlockingPool(std::size_t maxThreads) : maxThreads_(maxThreads) {}

BlockingPool::~BlockingPool() { stop(); }

bool BlockingPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    queue_.push_back(std::move(job));
    if (idle_ < queue_.size() && threads_.size() < maxThreads_) {
      threads_.emplace_back([this] { work(); });
    }
  }
  wake_.notify_one();
  return true;
}

void BlockingPool::stop() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& thread : threads) thread.join();
  // `dropped` goes here, outside the lock: its jobs may own things that take locks.
}

void BlockingPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
    --idle_;
    if (stopped_) return;
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release what the job owns before waiting again
    lock.lock();
  }
}

}  // namespace mossgate::client
