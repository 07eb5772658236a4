#include "ipc/kernel_api_fake.h"

#include <type_traits>

namespace tovask::ipc::testing {
namespace {

// The real calls: the table as it is before anything replaces its entries.
const KernelApi kReal;

constexpr DWORD kUsualError[] = {
#define TOVASK_KERNEL_SPY_ERROR(name, entry, failure, error, effect) DWORD(error),
    TOVASK_KERNEL_SPY_CALLS(TOVASK_KERNEL_SPY_ERROR)
#undef TOVASK_KERNEL_SPY_ERROR
};

template <class Handle>
HANDLE asHandle(Handle h) {
  if constexpr (std::is_pointer_v<Handle>)
    return h;
  else
    return reinterpret_cast<HANDLE>(h);  // the runtime's thread handle
}

}  // namespace

// The effects, by row. Each gets the call's arguments: `called` before the call is
// counted, `failed` when it fails, `run` with the real call in place of the call.

// Nothing beside the real call.
struct KernelSpy::Passes {
  static void called(auto...) {}
  static void failed(auto...) {}
  static decltype(auto) run(auto real, auto... a) { return real(a...); }
};

// Tracks the handle the call returns.
struct KernelSpy::Opens : Passes {
  static auto run(auto real, auto... a) {
    const auto h = real(a...);
    const DWORD last = GetLastError();
    track(asHandle(h));
    SetLastError(last);  // ERROR_ALREADY_EXISTS must survive the bookkeeping
    return h;
  }
};

// Forgets the handle; a failing close leaves it open.
struct KernelSpy::Closes : Passes {
  static BOOL run(auto real, HANDLE h) {
    {
      std::lock_guard<std::mutex> hold(current->lock_);
      current->handles_.erase(h);
    }
    return real(h);
  }
};

// Tracks the view the call returns.
struct KernelSpy::Maps : Passes {
  static LPVOID run(auto real, auto... a) {
    void* view = real(a...);
    const DWORD last = GetLastError();
    if (view) {
      std::lock_guard<std::mutex> hold(current->lock_);
      current->views_.insert(view);
    }
    SetLastError(last);
    return view;
  }
};

// Forgets the view; a failing unmap leaves it mapped.
struct KernelSpy::Unmaps : Passes {
  static BOOL run(auto real, LPCVOID view) {
    {
      std::lock_guard<std::mutex> hold(current->lock_);
      current->views_.erase(const_cast<void*>(view));
    }
    return real(view);
  }
};

// Runs the hooks of aroundRelease on the thread they were set for.
struct KernelSpy::Releases : Passes {
  static BOOL run(auto real, HANDLE h) {
    std::function<void()> before, after;
    {
      std::lock_guard<std::mutex> hold(current->lock_);
      if (current->aroundThread_ == GetCurrentThreadId()) {
        current->aroundThread_ = 0;
        before = std::move(current->before_);
        after = std::move(current->after_);
      }
    }
    if (before) before();
    const BOOL released = real(h);
    const DWORD last = GetLastError();
    if (after) after();
    SetLastError(last);
    return released;
  }
};

// A wait above 0 on the handle of timeOutWaitsOn times out at once.
struct KernelSpy::TimesOut : Passes {
  static DWORD run(auto real, HANDLE h, DWORD ms) {
    {
      std::lock_guard<std::mutex> hold(current->lock_);
      if (ms > 0 && h && h == current->timedOut_) return WAIT_TIMEOUT;
    }
    return real(h, ms);
  }
};

// Keeps the start's stack size and flags, failing or not, and tracks the thread's handle.
struct KernelSpy::StartsThread : Opens {
  static void called(void*, unsigned stack, auto, void*, unsigned flags, unsigned*) {
    std::lock_guard<std::mutex> hold(current->lock_);
    current->lastThreadStart_ = {stack, flags};
  }
};

// Counts the hold of a library that the call takes; a failing call gives no module.
struct KernelSpy::TakesLibrary : Passes {
  static void failed(DWORD, LPCSTR, HMODULE* module) {
    if (module) *module = nullptr;
  }
  static BOOL run(auto real, DWORD flags, LPCSTR name, HMODULE* module) {
    const BOOL held = real(flags, name, module);
    if (held && !(flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
      std::lock_guard<std::mutex> hold(current->lock_);
      ++current->libraryHolds_;
    }
    return held;
  }
};

// Counts the hold given back; a failing FreeLibrary keeps it.
struct KernelSpy::GivesLibraryBack : Passes {
  static auto run(auto real, HMODULE module, auto... rest) {
    {
      std::lock_guard<std::mutex> hold(current->lock_);
      --current->libraryHolds_;
    }
    return real(module, rest...);
  }
};

template <KernelSpy::Call C, auto Entry, KernelSpy::Failure F, class Effect, class R, class... A>
R KernelSpy::spied(A... a) {
  Effect::called(a...);
  DWORD error;
  if (fails(C, error)) {
    if constexpr (F == Failure::Status) {
      return R(error);
    } else if constexpr (F != Failure::Never) {
      Effect::failed(a...);
      SetLastError(error);
      if constexpr (F == Failure::WaitFailed)
        return WAIT_FAILED;
      else
        return R{};
    }
  }
  return Effect::run(kReal.*Entry, a...);
}

template <class R, class... A>
struct KernelSpy::Wrapper<R(WINAPI*)(A...)> {
  template <Call C, auto Entry, Failure F, class Effect>
  static R WINAPI call(A... a) {
    return spied<C, Entry, F, Effect, R>(a...);
  }
};

#ifndef _WIN64
// The runtime's calls (_beginthreadex). On x86-64 there is one calling convention, and
// this would be the one above.
template <class R, class... A>
struct KernelSpy::Wrapper<R(__cdecl*)(A...)> {
  template <Call C, auto Entry, Failure F, class Effect>
  static R __cdecl call(A... a) {
    return spied<C, Entry, F, Effect, R>(a...);
  }
};
#endif

KernelSpy* KernelSpy::current = nullptr;

KernelSpy::KernelSpy() : saved_(kernel()) {
  static_assert(sizeof(KernelApi) == kCalls * sizeof(KernelApi::closeHandle),
                "every entry of the kernel table has its row in TOVASK_KERNEL_SPY_CALLS");
  static_assert(std::size(kUsualError) == kCalls);
  current = this;
  KernelApi& api = kernel();
#define TOVASK_KERNEL_SPY_INSTALL(name, entry, failure, error, effect) \
  api.entry = &Wrapper<decltype(KernelApi::entry)>::call<Call::name, &KernelApi::entry, Failure::failure, \
                                                         effect>;
  TOVASK_KERNEL_SPY_CALLS(TOVASK_KERNEL_SPY_INSTALL)
#undef TOVASK_KERNEL_SPY_INSTALL
}

KernelSpy::~KernelSpy() {
  kernel() = saved_;
  current = nullptr;
}

void KernelSpy::failCall(Call call, int nth, DWORD error) {
  std::lock_guard<std::mutex> hold(lock_);
  pending_[size_t(call)] = Pending{nth, error ? error : kUsualError[size_t(call)]};
}

void KernelSpy::timeOutWaitsOn(HANDLE handle) {
  std::lock_guard<std::mutex> hold(lock_);
  timedOut_ = handle;
}

void KernelSpy::aroundRelease(std::function<void()> before, std::function<void()> after) {
  std::lock_guard<std::mutex> hold(lock_);
  aroundThread_ = GetCurrentThreadId();
  before_ = std::move(before);
  after_ = std::move(after);
}

int KernelSpy::calls(Call call) const {
  std::lock_guard<std::mutex> hold(lock_);
  return calls_[size_t(call)];
}

size_t KernelSpy::openObjects() const {
  std::lock_guard<std::mutex> hold(lock_);
  return handles_.size() + views_.size();
}

int KernelSpy::libraryHolds() const {
  std::lock_guard<std::mutex> hold(lock_);
  return libraryHolds_;
}

KernelSpy::ThreadStart KernelSpy::lastThreadStart() const {
  std::lock_guard<std::mutex> hold(lock_);
  return lastThreadStart_;
}

bool KernelSpy::fails(Call call, DWORD& error) {
  std::lock_guard<std::mutex> hold(current->lock_);
  ++current->calls_[size_t(call)];
  Pending& p = current->pending_[size_t(call)];
  if (p.countdown == 0 || --p.countdown != 0) return false;
  error = p.error;
  return true;
}

HANDLE KernelSpy::track(HANDLE h) {
  if (h) {
    std::lock_guard<std::mutex> hold(current->lock_);
    current->handles_.insert(h);
  }
  return h;
}

}  // namespace tovask::ipc::testing
