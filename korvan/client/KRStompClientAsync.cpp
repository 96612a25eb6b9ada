// Asynchronous sends of TKRStompClient: a SEND is queued for the socket and the caller goes on;
// the connection's writer thread hands queued frames to the socket together, and each send ends
// once its bytes went out or, for one that asked for a receipt, once its RECEIPT came. Ended
// sends are told in the order they were made.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>

#include "korvan/client/KRStompClient.h"
#include "korvan/platform/KRConvert.h"
#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/platform/KRStrings.h"
#include "korvan/platform/KRSynchronize.h"
#include "korvan/wire/KRStompEncoder.h"
#include "korvan/wire/KRStompFrame.h"

namespace korvan {

namespace {

// How often the writer looks for receipts overdue while sends are outstanding.
constexpr auto OverdueCheckInterval = std::chrono::milliseconds(100);
// While sends keep coming, the writer writes at most this often: what is queued meanwhile goes
// out in the same write, and the senders do not wake it for each frame. The first frame after a
// quiet spell goes out at once.
constexpr auto WriteInterval = std::chrono::microseconds(200);
// The completions that ran which each send lets go (see FAsyncReleased): more than one, so that
// they do not pile up.
constexpr std::size_t ReleasedPerSend = 2;
// Where a send that found the window full goes on: a quarter of the window free again.
std::size_t LowWater(std::size_t window) { return window - std::max<std::size_t>(1, window / 4); }

}  // namespace

// The connection's writer thread: woken by each send that finds it idle, it writes everything
// queued at once. It holds the client only while it works, so the client may end while the
// thread sleeps (its destructor stops the thread) or on the thread itself (it then lets the
// thread end on its own).
class TKRStompClient::TFlusher {
 public:
  static std::shared_ptr<TFlusher> Start(std::weak_ptr<TKRStompClient> client) {
    auto flusher = std::make_shared<TFlusher>();
    flusher->FThread = std::thread([flusher, client = std::move(client)] { flusher->Run(client); });
    return flusher;
  }

  ~TFlusher() {
    if (FThread.joinable()) FThread.detach();
  }

  void Wake() {
    // A wake already asked for covers this one: the thread takes everything queued when it runs.
    if (FWork.load(std::memory_order_relaxed)) return;
    {
      const std::lock_guard lock(FLock);
      if (FWork.load(std::memory_order_relaxed)) return;
      FWork.store(true, std::memory_order_relaxed);
    }
    FChanged.notify_one();
  }

  void Stop() noexcept {
    {
      const std::lock_guard lock(FLock);
      FStop = true;
    }
    FChanged.notify_one();
    if (FThread.get_id() == std::this_thread::get_id()) return;
    if (FThread.joinable()) FThread.join();
  }

 private:
  void Run(const std::weak_ptr<TKRStompClient>& client) {
    using Clock = std::chrono::steady_clock;
    bool outstanding = false;
    Clock::time_point lastWrite;
    for (;;) {
      {
        std::unique_lock lock(FLock);
        const auto woken = [this] { return FWork.load(std::memory_order_relaxed) || FStop; };
        if (outstanding) {
          FChanged.wait_for(lock, OverdueCheckInterval, woken);
        } else {
          FChanged.wait(lock, woken);
        }
        if (FStop) return;
        // A wake soon after the last write: the frames of a busy sender gather until the
        // interval is over (the wake stays asked for meanwhile, so the senders do not signal).
        if (FWork.load(std::memory_order_relaxed)) {
          const Clock::time_point next = lastWrite + WriteInterval;
          if (Clock::now() < next) FChanged.wait_until(lock, next, [this] { return FStop; });
          if (FStop) return;
          lastWrite = Clock::now();
        }
        FWork.store(false, std::memory_order_relaxed);
      }
      std::shared_ptr<TKRStompClient> owner = client.lock();
      if (!owner) return;
      outstanding = owner->FlushAsyncSends();
      // When this was the last reference, the client ends here and has stopped this thread.
      owner.reset();
    }
  }

  std::mutex FLock;
  std::condition_variable FChanged;
  // Set under FLock; read without it only to skip a wake already asked for.
  std::atomic<bool> FWork{false};
  bool FStop = false;
  std::thread FThread;
};

void TKRStompClient::StopFlusher() noexcept {
  std::shared_ptr<TFlusher> flusher;
  {
    const std::lock_guard lock(FAsyncLock);
    flusher = std::move(FFlusher);
  }
  if (flusher) flusher->Stop();
}

void TKRStompClient::SendToDestinationAsync(const std::string& destination, std::string_view body,
                                            std::vector<TStompHeaderItem> headers,
                                            bool omitContentLength, bool receipt,
                                            TSendCompletion completion) {
  SendFrameToDestinationAsync(
      MakeSendFrame(destination, body, std::move(headers), omitContentLength), body, receipt,
      std::move(completion));
}

void TKRStompClient::SendFrameToDestinationAsync(TKRStompFrame frame, std::string_view body,
                                                 bool receipt, TSendCompletion completion) {
  receipt = receipt || FSendReceipt;
  std::string receiptId = receipt ? AddSendReceipt(frame) : std::string();
  IStompCommAdapter& adapter = AwaitSendRoom();
  const bool forgotten = !TransactionIsCurrent(frame);
  const std::string bytes = EncodeFrame(frame, body, adapter.GetStompVersion());
  if (!forgotten) {
    if (TKRConnectionTrace* trace = adapter.GetConnectionTrace()) trace->Outgoing(frame, body);
  }
  EnqueueAsyncSend(adapter, bytes, std::move(receiptId), forgotten, std::move(completion));
}

void TKRStompClient::SendEncodedAsync(std::string_view bytes, std::string receiptId,
                                      std::string_view transactionId, TSendCompletion completion) {
  IStompCommAdapter& adapter = AwaitSendRoom();
  const bool forgotten = !TransactionIsCurrent(transactionId);
  EnqueueAsyncSend(adapter, bytes, std::move(receiptId), forgotten, std::move(completion));
}

IStompCommAdapter& TKRStompClient::AwaitSendRoom() {
  using Clock = std::chrono::steady_clock;
  if (!GetConnected()) {
    AwaitLink();
    if (!GetConnected())
      throw EKRStompClientNotConnectedError(Format(SNotConnectedCommand, "SEND"));
  }
  IStompCommAdapter& adapter = Adapter();
  // Receipts are read by the receive thread, and a send waiting for room waits for it: a
  // connection that only sends has none yet.
  if (!adapter.IsListening()) {
    try {
      StartListening();
    } catch (const EIllegalStateException&) {
      // An adapter without one: waits for room in the window read for themselves.
    }
  }

  // Room in the window. A send that finds it full waits until a quarter of it is free again,
  // so that it is not woken for every send that ends. A completion that sends again does not
  // wait: the sends it would wait for end only after it returns.
  // The count is looked at without the lock first: the window bounds memory, which concurrent
  // senders may pass by a send each, and a sender with room does not meet the writer here.
  const std::size_t window = FSendWindow.load(std::memory_order_relaxed);
  bool roomNow = FAsyncCount.load(std::memory_order_relaxed) < window;
  if (!roomNow) {
    const std::lock_guard lock(FAsyncLock);
    roomNow = FAsyncSends.size() < window || FCompletingThread == std::this_thread::get_id();
  }
  if (!roomNow) {
    const std::size_t lowWater = LowWater(window);
    AwaitFrames(
        [this, lowWater](Clock::time_point until) {
          std::unique_lock lock(FAsyncLock);
          const auto hasRoom = [this, lowWater] { return FAsyncSends.size() <= lowWater; };
          if (until == Clock::time_point{}) return hasRoom();
          return FAsyncChanged.wait_until(lock, until, hasRoom);
        },
        nullptr);
  }
  return adapter;
}

void TKRStompClient::EnqueueAsyncSend(IStompCommAdapter& adapter, std::string_view bytes,
                                      std::string receiptId, bool forgotten,
                                      TSendCompletion completion) {
  using Clock = std::chrono::steady_clock;
  const bool receipt = !receiptId.empty();
  const int32_t timeout = FAsyncReceiptTimeout.load(std::memory_order_relaxed);
  std::shared_ptr<TFlusher> flusher;
  // Declared before the lock, so let go after it.
  std::array<TSendCompletion, ReleasedPerSend> released;
  {
    const std::lock_guard lock(FAsyncLock);
    for (TSendCompletion& completion : released) {
      if (FAsyncReleased.empty()) break;
      completion = std::move(FAsyncReleased.back());
      FAsyncReleased.pop_back();
    }
    // A slot of the ring, as the last send in it left it: made anew as a whole.
    TAsyncSend& send = FAsyncSends.PushBack();
    send = TAsyncSend{};
    send.Receipt = std::move(receiptId);
    send.Timeout = timeout;
    send.Completion = std::move(completion);
    FAsyncCount.store(FAsyncSends.size(), std::memory_order_relaxed);
    ++FAsyncSent;
    if (forgotten) {
      // A frame of a transaction the broker forgot with a lost connection: not sent, and its
      // transaction's COMMIT is refused. The send itself has nothing left to wait for.
      send.Done = true;
    } else {
      const bool resendable = receipt && FFailoverURI && !FShutdown;
      if (resendable) send.Resend = bytes;
      try {
        send.Generation = GetLinkGeneration();
        send.End = adapter.Post(bytes);
      } catch (const std::exception&) {
        // The connection broke under the send: a reconnect sends it again, or it fails here.
        if (!resendable) {
          FAsyncSends.PopBack();
          FAsyncCount.store(FAsyncSends.size(), std::memory_order_relaxed);
          throw;
        }
        send.Generation = 0;
      }
      if (receipt) send.Deadline = Clock::now() + std::chrono::milliseconds(timeout);
      ++FAsyncPending;
      if (!receipt) ++FAsyncUnwritten;
    }
    if (!FFlusher) FFlusher = TFlusher::Start(weak_from_this());
    flusher = FFlusher;
  }
  // Every asynchronous send goes out through the writer, persistent ones too: a busy sender's
  // frames then leave together, which both the broker and this process take better than a
  // write for each.
  flusher->Wake();
}

bool TKRStompClient::FlushAsyncSends() {
  using Clock = std::chrono::steady_clock;
  IStompCommAdapter& adapter = Adapter();
  const uint32_t generation = GetLinkGeneration();
  std::optional<uint64_t> written;
  try {
    written = adapter.Flush();
  } catch (const std::exception&) {
    // The connection broke: the receive thread finds it lost, and the loss ends or keeps the
    // sends waiting.
  }
  bool ended = false;
  bool outstanding = false;
  std::vector<TSendCompletion> released;
  {
    const std::lock_guard lock(FAsyncLock);
    // Completions that ran while no send came for a whole look (the writer looks at least every
    // OverdueCheckInterval while any are left): let go here, since no send will.
    if (FAsyncSent == FAsyncSentAtLastLook) released.swap(FAsyncReleased);
    FAsyncSentAtLastLook = FAsyncSent;
    // Sends that needed only their bytes written: in the order of their bytes.
    for (auto it = FAsyncSends.begin(); FAsyncUnwritten > 0 && it != FAsyncSends.end(); ++it) {
      TAsyncSend& send = *it;
      if (send.Done || !send.Receipt.empty()) continue;
      if (send.Generation != generation) {
        // Queued on a connection lost since, after the loss was dealt with.
        send.Error = Format(SAsyncSendLost, SConnectionEnded);
        send.Failure = TAsyncFailure::Lost;
      } else if (!written || send.End > *written) {
        break;
      }
      EndSend(send);
      ended = true;
    }
    // Receipts overdue, looked for now and then.
    const Clock::time_point now = Clock::now();
    if (FAsyncPending > FAsyncUnwritten && now >= FNextOverdueCheck) {
      FNextOverdueCheck = now + OverdueCheckInterval;
      for (TAsyncSend& send : FAsyncSends) {
        // Held for a reconnect, or waiting for its receipt.
        if (send.Done || send.Receipt.empty() || send.Generation == 0 || now < send.Deadline) {
          continue;
        }
        send.Error = Format(SNoReceiptReceived, send.Timeout, send.Receipt.c_str());
        send.Failure = TAsyncFailure::Timeout;
        EndSend(send);
        ended = true;
      }
    }
    outstanding = FAsyncPending > 0 || !FAsyncReleased.empty();
    ended = ended || (!FAsyncSends.empty() && FAsyncSends.front().Done);
  }
  released.clear();
  if (ended) CompleteAsyncSends();
  return outstanding;
}

void TKRStompClient::EndSend(TAsyncSend& send) noexcept {
  send.Done = true;
  --FAsyncPending;
  if (send.Receipt.empty()) --FAsyncUnwritten;
}

bool TKRStompClient::HandleAsyncReceipt(const std::string& receiptId) {
  {
    const std::lock_guard lock(FAsyncLock);
    if (FAsyncPending == 0) return false;
    const auto answered = std::find_if(
        FAsyncSends.begin(), FAsyncSends.end(),
        [&](const TAsyncSend& send) { return !send.Done && send.Receipt == receiptId; });
    if (answered == FAsyncSends.end()) return false;
    EndSend(*answered);
  }
  CompleteAsyncSends();
  return true;
}

void TKRStompClient::FailAsyncSends(const std::string& text, TAsyncFailure failure,
                                    bool keepResendable) {
  {
    const std::lock_guard lock(FAsyncLock);
    if (FAsyncSends.empty()) return;
    for (TAsyncSend& send : FAsyncSends) {
      if (send.Done) continue;
      if (keepResendable && !send.Resend.empty()) {
        send.Generation = 0;
        continue;
      }
      EndSend(send);
      send.Error = text;
      send.Failure = failure;
    }
  }
  CompleteAsyncSends();
}

void TKRStompClient::ResendAsyncSends(uint32_t generation) {
  IStompCommAdapter& adapter = Adapter();
  const auto now = std::chrono::steady_clock::now();
  {
    const std::lock_guard lock(FAsyncLock);
    for (TAsyncSend& send : FAsyncSends) {
      if (send.Done || send.Generation != 0) continue;
      send.End = adapter.Post(send.Resend);
      send.Generation = generation;
      send.Deadline = now + std::chrono::milliseconds(send.Timeout);
    }
  }
  adapter.Flush();
}

void TKRStompClient::CompleteAsyncSends() {
  if (DeliversOnMainThread() && !IsMainThread()) {
    // Completions belong on the main thread: the receive thread hands them over as it hands over
    // frames; the writer thread, which must never wait for the main thread, asks it to.
    if (Adapter().IsReceiveThreadDelivery()) {
      Synchronize([this] { RunAsyncCompletions(); });
    } else {
      Adapter().RequestDelivery();
    }
    return;
  }
  RunAsyncCompletions();
}

void TKRStompClient::RunAsyncCompletions() {
  // The ended sends at the front leave the list in batches, each under one hold of the lock, and
  // their completions run without it. A send that completes while a batch runs waits for the
  // thread that runs it (FCompleting), so the order holds.
  struct TEnded {
    TSendCompletion Completion;
    std::optional<std::string> Error;
    TAsyncFailure Failure = TAsyncFailure::Lost;
  };
  constexpr std::size_t BatchSize = 64;
  std::array<TEnded, BatchSize> batch;
  std::size_t count = 0;
  std::unique_lock lock(FAsyncLock);
  if (FCompleting) return;
  FCompleting = true;
  FCompletingThread = std::this_thread::get_id();
  const std::size_t lowWater = LowWater(FSendWindow.load(std::memory_order_relaxed));
  for (;;) {
    // The completions of the last batch ran: let go by the sends that follow.
    for (std::size_t i = 0; i < count; ++i) {
      if (batch[i].Completion) FAsyncReleased.push_back(std::move(batch[i].Completion));
      batch[i].Completion = nullptr;
    }
    const std::size_t before = FAsyncSends.size();
    count = 0;
    while (count < BatchSize && !FAsyncSends.empty() && FAsyncSends.front().Done) {
      TAsyncSend& send = FAsyncSends.front();
      TEnded& ended = batch[count++];
      ended.Completion = std::move(send.Completion);
      send.Completion = nullptr;
      ended.Error = std::move(send.Error);
      send.Error.reset();
      ended.Failure = send.Failure;
      // The slot is kept for the next send, its bytes are not.
      std::string().swap(send.Resend);
      FAsyncSends.PopFront();
    }
    FAsyncCount.store(FAsyncSends.size(), std::memory_order_relaxed);
    if (count == 0) break;
    // Only the sends waiting for room (below the low-water mark) and Close (for none left) wait.
    const bool wake = (before > lowWater && FAsyncSends.size() <= lowWater) || FAsyncSends.empty();
    lock.unlock();
    if (wake) FAsyncChanged.notify_all();
    for (std::size_t i = 0; i < count; ++i) {
      TEnded& ended = batch[i];
      if (!ended.Completion) continue;
      std::exception_ptr error;
      if (ended.Error) {
        switch (ended.Failure) {
          case TAsyncFailure::Lost:
            error = std::make_exception_ptr(EKRStompClientNotConnectedError(*ended.Error));
            break;
          case TAsyncFailure::Broker:
            error = std::make_exception_ptr(EKRStompServerErrorMessage(*ended.Error));
            break;
          case TAsyncFailure::Timeout:
            error = std::make_exception_ptr(EKRStompError(*ended.Error));
            break;
          case TAsyncFailure::Closed:
            error = std::make_exception_ptr(EIllegalStateException(*ended.Error));
            break;
        }
      }
      try {
        ended.Completion(error);
      } catch (...) {
        // The application's error ends the handling of its one completion; the others follow.
      }
    }
    lock.lock();
  }
  FCompleting = false;
  FCompletingThread = std::thread::id();
  lock.unlock();
  FAsyncChanged.notify_all();
}

void TKRStompClient::EndAsyncSends(const std::string& text) {
  using Clock = std::chrono::steady_clock;
  {
    const std::lock_guard lock(FAsyncLock);
    if (FAsyncSends.empty()) return;
    if (FCompletingThread == std::this_thread::get_id()) {
      // Called by a completion: the sends after it end with Text, and the loop that called it
      // tells them once it returns.
      for (TAsyncSend& send : FAsyncSends) {
        if (send.Done) continue;
        EndSend(send);
        send.Error = text;
        send.Failure = TAsyncFailure::Closed;
      }
      return;
    }
  }
  try {
    Adapter().Flush();
  } catch (const std::exception&) {
  }
  const int32_t timeout =
      GetReceiptTimeout(FConnectionParams.GetOptions(), OptionSendReceiptTimeout);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
  const TFrameCondition allEnded = [this](Clock::time_point until) {
    std::unique_lock lock(FAsyncLock);
    const auto none = [this] { return FAsyncSends.empty() && !FCompleting; };
    if (until == Clock::time_point{}) return none();
    return FAsyncChanged.wait_until(lock, until, none);
  };
  try {
    if (GetConnected()) AwaitFrames(allEnded, &deadline);
  } catch (const std::exception&) {
    // The connection ended meanwhile: what is left ends below.
  }
  FailAsyncSends(text, TAsyncFailure::Closed, false);
  // Told here when nobody else is telling them; otherwise told by that thread.
  RunAsyncCompletions();
  std::vector<TSendCompletion> released;
  {
    std::unique_lock lock(FAsyncLock);
    FAsyncChanged.wait_until(lock, Clock::now() + std::chrono::milliseconds(timeout),
                             [this] { return FAsyncSends.empty() && !FCompleting; });
    released.swap(FAsyncReleased);
  }
}

}  // namespace korvan
