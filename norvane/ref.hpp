// The owning reference: the one tool below everything else. Made only by
// steal() or borrow(); moves, never copies; released by its destructor, so
// that an early return cannot leak. It touches only the reference count
// word of the object header, which every runtime with a GIL shares.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace nv {

class Ref {
public:
    Ref() = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    friend Ref steal(PyObject* p) noexcept;
    friend Ref borrow(PyObject* p) noexcept;

    [[nodiscard]] PyObject* get() const noexcept { return p_; }
    // Hands ownership back to the C API (for stealing setters and returns).
    [[nodiscard]] PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Takes over a new reference (or nothing, when a call failed).
inline Ref steal(PyObject* p) noexcept { return Ref(p); }
// Adds a reference of our own to a borrowed one.
inline Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
}

}  // namespace nv
