#pragma once

// Owning wrappers for Win32 resources (Windows builds only).

#include <windows.h>

#include <utility>

// Owns one value of T and releases it with Close when it goes out of scope.
// Close is a callable type; a value equal to T{} is "nothing owned".
template <typename T, typename Close>
class unique_any {
public:
    unique_any() = default;
    explicit unique_any(T value) : value_(value) {}
    ~unique_any() { reset(); }

    unique_any(unique_any&& other) noexcept : value_(other.release()) {}
    unique_any& operator=(unique_any&& other) noexcept {
        if (this != &other) reset(other.release());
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
    T release() { return std::exchange(value_, T{}); }
    void reset(T value = T{}) {
        if (value_ != T{}) Close{}(value_);
        value_ = value;
    }
    explicit operator bool() const { return value_ != T{}; }

private:
    T value_{};
};

struct close_handle {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
struct find_close {
    void operator()(HANDLE handle) const {
        if (handle != INVALID_HANDLE_VALUE) ::FindClose(handle);
    }
};

using unique_handle = unique_any<HANDLE, close_handle>;
