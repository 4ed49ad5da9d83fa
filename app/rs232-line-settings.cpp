/*
 * Turns stored indexes into serial line settings, falling back to 115200 bit/s and no parity.
 */
#include "rs232-line-settings.h"

int rs232_baud_of_index(int index)
{
    static const int rates[] = { 115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200 };
    // A negative index, or one past the table's eight rates, gives the first rate.
    if (index < 0 || index >= int(sizeof rates / sizeof rates[0]))
        return 115200;
    return rates[index];
}

QSerialPort::Parity rs232_parity_of_index(int index)
{
    if (index == 1)
        return QSerialPort::EvenParity;
    if (index == 2)
        return QSerialPort::OddParity;
    return QSerialPort::NoParity;
}
