// A few worker threads for handler work that blocks (calls to the management server),
// so the server's I/O threads never wait on it.
//
//   BlockingPool pool(4);
//   if (!pool.submit([] { std::this_thread::sleep_for(1s); })) return {};   // refused once stopped
//   pool.stop();                                // drops queued jobs, joins the workers
//
// Threads are started on demand, up to the given number; jobs beyond that queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mossgate::client {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t maxThreads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False once stopped; the job is then dropped without running.
  bool submit(std::function<void()> job);
  // Jobs still queued are dropped; running ones are waited for (callers end them first).
  void stop();

 private:
  void work();

  const std::size_t maxThreads_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopped_ = false;
};

}  // namespace mossgate::client
