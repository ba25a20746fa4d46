// Replaceable call slots for hot-path hooks. On this architecture a slot is
// a function pointer in data and a call through it is an indirect call: no
// text is rewritten, so an update is one store and needs no lock.
#pragma once

#include <kovra/compiler.h>

// The shared do-nothing and return-zero targets.
void __static_call_nop();
long __static_call_return0();

template <typename F> struct static_call_slot;

template <typename R, typename... A> struct static_call_slot<R(A...)> {
    // Read and written whole, so a caller sees the old target or the new one.
    R (*func)(A...);
};

namespace static_call_detail {
// Return-zero and do-nothing targets of the slot's own type: calling the
// untyped shared targets through another function type would be undefined.
template <typename R, typename... A> R return0(A...)
{
    return static_cast<R>(__static_call_return0());
}
template <typename... A> void nop(A...) {}
} // namespace static_call_detail

#define DECLARE_STATIC_CALL(name, type) extern static_call_slot<type> __SCK__##name
#define DEFINE_STATIC_CALL(name, fn) static_call_slot<decltype(fn)> __SCK__##name = {&(fn)}
#define DEFINE_STATIC_CALL_NULL(name, type) static_call_slot<type> __SCK__##name = {nullptr}
#define DEFINE_STATIC_CALL_RET0(name, type) static_call_slot<type> __SCK__##name = {static_call_return0_for<type>()}

template <typename F> struct static_call_ret0_helper;
template <typename R, typename... A> struct static_call_ret0_helper<R(A...)> {
    static constexpr R (*value)(A...) = &static_call_detail::return0<R, A...>;
};
template <typename F> constexpr auto static_call_return0_for() { return static_call_ret0_helper<F>::value; }

template <typename R, typename... A, typename... Args>
inline R static_call_invoke(static_call_slot<R(A...)> &slot, Args &&...args)
{
    return __atomic_load_n(&slot.func, __ATOMIC_RELAXED)(static_cast<Args &&>(args)...);
}

// For calls whose result is unused: a null slot does nothing.
template <typename R, typename... A, typename... Args>
inline void static_call_invoke_cond(static_call_slot<R(A...)> &slot, Args &&...args)
{
    auto f = __atomic_load_n(&slot.func, __ATOMIC_RELAXED);
    if (f)
        f(static_cast<Args &&>(args)...);
    else
        static_call_detail::nop<A...>(static_cast<Args &&>(args)...);
}

template <typename R, typename... A> inline void static_call_set(static_call_slot<R(A...)> &slot, R (*fn)(A...))
{
    __atomic_store_n(&slot.func, fn, __ATOMIC_RELAXED);
}

template <typename R, typename... A> inline void static_call_set(static_call_slot<R(A...)> &slot, decltype(nullptr))
{
    __atomic_store_n(&slot.func, nullptr, __ATOMIC_RELAXED);
}

#define static_call(name) [](auto &&...args) -> decltype(auto) {                               \
    return static_call_invoke(__SCK__##name, static_cast<decltype(args) &&>(args)...);         \
}
#define static_call_cond(name) [](auto &&...args) {                                           \
    static_call_invoke_cond(__SCK__##name, static_cast<decltype(args) &&>(args)...);           \
}
#define static_call_update(name, fn) static_call_set(__SCK__##name, fn)
#define static_call_query(name) __atomic_load_n(&__SCK__##name.func, __ATOMIC_RELAXED)
