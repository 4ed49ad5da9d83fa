#ifndef RS232_LINE_SETTINGS_H
#define RS232_LINE_SETTINGS_H

#include <QSerialPort>

// The stored RS-232 settings are indexes, as the web interface shows them.
//   baud-rate index  0       1      2      3      4     5     6     7     other
//   bit/s            115200  57600  38400  19200  9600  4800  2400  1200  115200
// Parity index 1 is even, 2 odd, any other none.
int rs232_baud_of_index(int index);
QSerialPort::Parity rs232_parity_of_index(int index);

#endif
