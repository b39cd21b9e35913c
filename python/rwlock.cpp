// `_ReadersWriterLock`: the writer-preferring readers-writer lock that the Python
// faces sharing one native object between threads put in front of it (SharedIndex,
// RetrievalDatabase and its builder, a shard of the sharded index). The native
// objects refuse a conflicting call at once; this lock makes callers wait instead.
//
// Its bookkeeping lives here, under a mutex that is never held while Python code
// runs. A signal handler may raise (Ctrl-C, a timeout from SIGALRM) between any two
// Python instructions; with the bookkeeping in Python, such an exception could land
// after a hold was recorded and before the code that gives it back was entered, and
// every writer after it would wait for good. `run_read` and `run_write` take the
// lock, call the function and give the lock back within one native call, so an
// exception from anywhere in the function still gives it back. A wait can be
// interrupted: it wakes now and then to run the main thread's signal handlers, and
// an exception from one leaves the lock as it was.
#include <nanobind/nanobind.h>

#include <algorithm>           // std::find_if
#include <chrono>              // std::chrono::milliseconds
#include <condition_variable>  // std::condition_variable
#include <cstddef>             // std::size_t
#include <mutex>               // std::mutex, std::unique_lock
#include <new>                 // placement new
#include <vector>              // std::vector

namespace tessarin::python {

namespace nb = nanobind;

namespace {

// How long a waiting thread sleeps between looks at pending signals.
constexpr std::chrono::milliseconds signal_slice{20};

class ReadersWriterLock {
public:
    ReadersWriterLock() { live().push_back(this); }
    ~ReadersWriterLock() {
        auto& locks = live();
        locks.erase(std::find(locks.begin(), locks.end(), this));
    }
    ReadersWriterLock(const ReadersWriterLock&) = delete;
    ReadersWriterLock& operator=(const ReadersWriterLock&) = delete;

    // Both acquisitions are called with the interpreter lock held, and either hold
    // the lock on return or record nothing and throw.
    void acquire_read() {
        const unsigned long me = PyThread_get_thread_ident();
        wait_until([&] { return !has_writer_ && writers_waiting_ == 0; }, [&] { add_reader(me); }, [] {});
    }

    void acquire_write() {
        const unsigned long me = PyThread_get_thread_ident();
        {
            std::lock_guard guard(mutex_);
            if (!has_writer_ && readers_.empty()) {
                take_write(me);
                return;
            }
            ++writers_waiting_;
        }
        wait_until([&] { return !has_writer_ && readers_.empty(); },
                   [&] {
                       --writers_waiting_;
                       take_write(me);
                   },
                   [&] {
                       // Given up: readers held back by this writer may go on.
                       --writers_waiting_;
                       changed_.notify_all();
                   });
    }

    void release_read() noexcept {
        const unsigned long me = PyThread_get_thread_ident();
        std::lock_guard guard(mutex_);
        const auto holder = find_reader(me);
        if (holder == readers_.end()) return;
        if (--holder->holds == 0) readers_.erase(holder);
        if (readers_.empty()) changed_.notify_all();
    }

    void release_write() noexcept {
        std::lock_guard guard(mutex_);
        has_writer_ = false;
        changed_.notify_all();
    }

    std::size_t writers_waiting() {
        std::lock_guard guard(mutex_);
        return writers_waiting_;
    }

    nb::dict readers() {
        std::vector<Holder> copy;
        {
            std::lock_guard guard(mutex_);
            copy = readers_;
        }
        nb::dict out;
        for (const Holder& holder : copy) out[nb::int_(holder.thread)] = nb::int_(holder.holds);
        return out;
    }

    nb::object writer() {
        std::lock_guard guard(mutex_);
        if (!has_writer_) return nb::none();
        return nb::int_(writer_);
    }

    // In a forked child only the forking thread lives on: what it holds it will give
    // back itself; what the others held is gone with them. The mutex and condition
    // are made anew, since a thread that no longer exists may have held the mutex.
    static void after_fork_in_child() noexcept {
        const unsigned long me = PyThread_get_thread_ident();
        for (ReadersWriterLock* lock : live()) {
            new (&lock->mutex_) std::mutex();
            new (&lock->changed_) std::condition_variable();
            std::erase_if(lock->readers_, [&](const Holder& holder) { return holder.thread != me; });
            lock->has_writer_ = lock->has_writer_ && lock->writer_ == me;
            lock->writers_waiting_ = 0;
        }
    }

private:
    struct Holder {
        unsigned long thread;
        std::size_t holds;
    };

    // Every lock of the process, for the fork hook; changed with the interpreter
    // lock held only.
    static std::vector<ReadersWriterLock*>& live() {
        static std::vector<ReadersWriterLock*> locks;
        return locks;
    }

    std::vector<Holder>::iterator find_reader(unsigned long thread) noexcept {
        return std::find_if(readers_.begin(), readers_.end(),
                            [&](const Holder& holder) { return holder.thread == thread; });
    }

    void add_reader(unsigned long thread) {
        const auto holder = find_reader(thread);
        if (holder != readers_.end()) {
            ++holder->holds;
        } else {
            readers_.push_back({thread, 1});
        }
    }

    void take_write(unsigned long thread) noexcept {
        has_writer_ = true;
        writer_ = thread;
    }

    // Runs `take` under the mutex once `free` holds. The wait releases the
    // interpreter lock; every slice it takes it back to run pending signal handlers,
    // and when one raises, runs `give_up` under the mutex and throws.
    template <typename Free, typename Take, typename GiveUp>
    void wait_until(Free&& free, Take&& take, GiveUp&& give_up) {
        {
            std::lock_guard guard(mutex_);
            if (free()) {
                take();
                return;
            }
        }
        for (;;) {
            bool taken = false;
            {
                nb::gil_scoped_release released;
                std::unique_lock guard(mutex_);
                taken = changed_.wait_for(guard, signal_slice, free);
                if (taken) take();
            }
            if (taken) return;
            if (PyErr_CheckSignals() != 0) {
                {
                    std::lock_guard guard(mutex_);
                    give_up();
                }
                throw nb::python_error();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Holder> readers_;  // threads holding it to read, with their holds
    unsigned long writer_ = 0;     // the thread holding it to write, when has_writer_
    bool has_writer_ = false;
    std::size_t writers_waiting_ = 0;
};

void acquire(ReadersWriterLock& lock, bool write) {
    if (write) {
        lock.acquire_write();
    } else {
        lock.acquire_read();
    }
}

void release(ReadersWriterLock& lock, bool write) noexcept {
    if (write) {
        lock.release_write();
    } else {
        lock.release_read();
    }
}

// A held lock for a `with` block: `__enter__` and `__exit__` are native calls, so no
// Python instruction runs between taking the lock and the block that gives it back.
struct LockHold {
    nb::object owner;  // keeps the lock alive while the hold exists
    ReadersWriterLock* lock;
    bool write;
};

template <bool Write>
nb::object run_holding(ReadersWriterLock& lock, nb::handle function, nb::args args, nb::kwargs kwargs) {
    acquire(lock, Write);
    struct Release {
        ReadersWriterLock& lock;
        ~Release() { release(lock, Write); }
    } give_back{lock};
    PyObject* result = PyObject_Call(function.ptr(), args.ptr(), kwargs.ptr());
    if (result == nullptr) throw nb::python_error();
    return nb::steal(result);
}

template <bool Write>
LockHold hold(nb::handle self) {
    return LockHold{nb::borrow(self), nb::inst_ptr<ReadersWriterLock>(self), Write};
}

}  // namespace

void register_readers_writer_lock(nb::module_& module) {
    using namespace nb::literals;
    nb::class_<LockHold>(module, "_LockHold")
        .def("__enter__", [](LockHold& held) { acquire(*held.lock, held.write); })
        .def(
            "__exit__", [](LockHold& held, nb::handle, nb::handle, nb::handle) { release(*held.lock, held.write); },
            "exc_type"_a.none(), "exc"_a.none(), "traceback"_a.none());

    nb::class_<ReadersWriterLock>(
        module, "_ReadersWriterLock",
        "A readers-writer lock that prefers writers: readers share it, a writer waits for the readers in\n"
        "flight while new readers queue behind it. Not reentrant. run_read and run_write call a function\n"
        "under the lock and give it back even when an exception (a signal handler's included) ends the call.")
        .def(nb::init<>())
        .def("run_read", &run_holding<false>, "function"_a, "args"_a, "kwargs"_a,
             nb::sig("def run_read(self, function, /, *args, **kwargs)"))
        .def("run_write", &run_holding<true>, "function"_a, "args"_a, "kwargs"_a,
             nb::sig("def run_write(self, function, /, *args, **kwargs)"))
        .def("read", &hold<false>)
        .def("write", &hold<true>)
        .def_prop_ro("_writers_waiting", &ReadersWriterLock::writers_waiting)
        .def_prop_ro("_readers", &ReadersWriterLock::readers)
        .def_prop_ro("_writer", &ReadersWriterLock::writer)
        .def_static("_after_fork_in_child", [] { ReadersWriterLock::after_fork_in_child(); });
}

}  // namespace tessarin::python
