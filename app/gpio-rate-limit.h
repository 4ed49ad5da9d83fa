#ifndef GPIO_RATE_LIMIT_H
#define GPIO_RATE_LIMIT_H

// How often web clients get a "gpio" message. The message holds the whole state: while
// states change faster than anyone can watch (a panel sending frames without pause), clients
// get at most BURST of them in a window and then the latest state as the window ends, so
// thousands of states never queue in front of a keepalive answer. Inputs and outputs that
// change as often as the hardware allows stay far below it, and then every change goes out
// as it happens.
//
// No timer of its own: the owner opens a window of WINDOW_MS when request() finds none open
// (opened() says so) and calls close() when it has run out.
class GpioRateLimit
{
public:
    static constexpr int BURST = 100;
    static constexpr int WINDOW_MS = 1000;

    // A "gpio" message wants out. True: send it now. False: it is held back, and the window's
    // end owes one with the state as it is then.
    bool request();
    // Whether the last request() opened a window, which the owner now times.
    bool opened() const { return just_opened; }
    // The window ran out. True when a message was held back in it: send the current state.
    bool close();

private:
    bool open = false;
    bool just_opened = false;
    int sent = 0;
    bool owed = false;
};

#endif
