#pragma once

// Owning wrappers for Win32 resources (Windows builds only).

#include <windows.h>

#include <cstdint>
#include <type_traits>
#include <utility>

// Owns one value of T and releases it with Close when it goes out of scope.
// invalid, an integer as the Win32 headers spell such values, is the value
// that means "nothing owned": 0 for most handles, -1 (INVALID_HANDLE_VALUE)
// for those of CreateFile and FindFirstFile. So a failed call's result can be
// put into the owner as it is, and the owner alone tells whether it holds
// something. Close is a callable type; it may carry what it releases through
// (given with the value), so that one owner style serves every resource.
template <typename T, typename Close, std::intptr_t invalid = 0>
class unique_any {
public:
    static T invalid_value() {
        if constexpr (std::is_pointer_v<T>)
            return reinterpret_cast<T>(invalid);
        else
            return static_cast<T>(invalid);
    }

    unique_any() = default;
    explicit unique_any(T value, Close close = Close{}) : value_(value), close_(std::move(close)) {}
    ~unique_any() { reset(); }

    unique_any(unique_any&& other) noexcept
        : value_(other.release()), close_(std::move(other.close_)) {}
    unique_any& operator=(unique_any&& other) noexcept {
        if (this != &other) {
            reset(other.release());
            close_ = std::move(other.close_);
        }
        return *this;
    }
    unique_any(const unique_any&) = delete;
    unique_any& operator=(const unique_any&) = delete;

    T get() const { return value_; }
    // For out-parameters: releases what is held and hands out the slot.
    T* put() {
        reset();
        return &value_;
    }
    T release() { return std::exchange(value_, invalid_value()); }
    void reset(T value = invalid_value()) {
        if (value_ != invalid_value()) close_(value_);
        value_ = value;
    }
    explicit operator bool() const { return value_ != invalid_value(); }

private:
    T value_ = invalid_value();
    Close close_{};
};

struct close_handle {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
struct find_close {
    void operator()(HANDLE handle) const {
        // Kept for owners that still hold INVALID_HANDLE_VALUE as a value.
        if (handle != INVALID_HANDLE_VALUE) ::FindClose(handle);
    }
};

// Kernel objects (events, mutexes, processes, threads, tokens): null is none.
using unique_handle = unique_any<HANDLE, close_handle>;
// CreateFile's handles: INVALID_HANDLE_VALUE is none.
using unique_hfile = unique_any<HANDLE, close_handle, -1>;
// FindFirstFile's searches: INVALID_HANDLE_VALUE is none.
using unique_hfind = unique_any<HANDLE, find_close, -1>;
