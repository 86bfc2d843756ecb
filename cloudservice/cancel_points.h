// Where a POSIX thread cancellation may act on a thread inside the library.
// A cancellation acting at a cancellation point inside libcurl (poll,
// connect, read) unwinds through libcurl's C frames and leaves its handle
// half-changed; one acting inside a destructor (close) aborts the process.
// So the library's calls run with cancellation disabled, and a pending
// cancel acts only at the few points the calls choose, where nothing is
// half-done.
#ifndef ZAVO_CANCEL_POINTS_H
#define ZAVO_CANCEL_POINTS_H

#include <pthread.h>

// Disables the calling thread's cancellation for its lifetime and gives the
// caller's own state back, exactly as it was, at its end.  Nested holds keep
// it disabled until the outermost ends.
class CancelHeld {
  public:
    CancelHeld() { (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &caller_state_); }
    CancelHeld(const CancelHeld &) = delete;
    CancelHeld &operator=(const CancelHeld &) = delete;
    ~CancelHeld()
    {
        int ignored;
        (void)pthread_setcancelstate(caller_state_, &ignored);
    }

    // Acts on a pending cancel when the caller allows cancellation (and
    // this is the outermost hold): the thread unwinds from here.
    void Honour() const
    {
        if (caller_state_ != PTHREAD_CANCEL_ENABLE)
            return;
        int ignored;
        (void)pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &ignored);
        pthread_testcancel();
        (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);
    }

  private:
    int caller_state_ = PTHREAD_CANCEL_ENABLE;
};

// The caller's cancel type, held deferred for the whole of one exported
// call, from its first statement.  With asynchronous cancellation a cancel
// could act anywhere, inside malloc or libcurl included; and a CancelHeld
// that gave back an enabled state under the asynchronous type would act
// the pending cancel inside its destructor, where an unwind aborts the
// process.  The type is given back by Return(), an ordinary call on the
// export's way out: a cancel that came during the call acts there, with
// everything given back.  A thread that unwinds through the export is
// ending: its type needs nothing back.
class CallerCancelType {
  public:
    CallerCancelType() { (void)pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &caller_type_); }
    CallerCancelType(const CallerCancelType &) = delete;
    CallerCancelType &operator=(const CallerCancelType &) = delete;

    template <typename T>
    T Return(T result) const
    {
        Return();
        return result;
    }

    void Return() const
    {
        int ignored;
        (void)pthread_setcanceltype(caller_type_, &ignored);
    }

  private:
    int caller_type_ = PTHREAD_CANCEL_DEFERRED;
};

#endif
