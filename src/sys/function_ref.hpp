#pragma once
// A reference to a callable that the caller keeps alive for the call: lets a
// virtual function take a lambda without copying it or allocating. Kept holds
// what such a lambda gave until the call has returned.

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace sys {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
    FunctionRef(F&& f) noexcept  // implicit, as a lambda converts to a function pointer
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* object, Args... args) -> R {
              auto& callable = *static_cast<std::remove_reference_t<F>*>(object);
              if constexpr (std::is_void_v<R>)
                  std::invoke(callable, std::forward<Args>(args)...);
              else
                  return std::invoke(callable, std::forward<Args>(args)...);
          }) {}

    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

// What a function called through a FunctionRef gave; `take` it once the call
// returned.
template <class R>
class Kept {
    static_assert(!std::is_reference_v<R>, "keep a value: what it refers to may not outlive the call");

public:
    template <class F, class... Args>
    void call(F& f, Args&... args) {
        value_.emplace(f(args...));
    }
    R take() { return std::move(*value_); }

private:
    std::optional<R> value_;
};

template <>
class Kept<void> {
public:
    template <class F, class... Args>
    void call(F& f, Args&... args) {
        f(args...);
    }
    void take() {}
};

}  // namespace sys
