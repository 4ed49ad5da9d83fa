#ifndef MODBUS_MAP_H
#define MODBUS_MAP_H

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// What a Modbus client may read: the hub's states as it pushes them.
struct modbus_state_t
{
    QList<int> gpi, gpo; // inputs and outputs 1 to 8 (missing entries read as 0)
    int link = 0; // 1 while the link is up
    int rs232_link = 0; // the RS-232 activity flag
    int mode = -1; // 0 client, 1 server, 2 standalone; -1 none yet, which refuses writes
    int failsafe = 0; // 1 while the safe outputs are applied
};

// The unit's Modbus data model, in protocol addresses from 0:
//
//   area               function     addresses  contents
//   discrete inputs    2            0-7        inputs 1-8 (1 where the state is nonzero)
//   coils              1, 5, 15     0-7        outputs 1-8
//   input registers    4            0          inputs as a bit field (bit n-1 = input n)
//                                   1          outputs as a bit field
//                                   2, 3       link, RS-232 activity flag (0/1)
//                                   4          operating mode (0/1/2)
//                                   5          safe state active (0/1)
//   holding register   3, 6, 16     0          outputs as a bit field, all eight at once
//   device identification 43/14     objects 0-2: vendor, product code, revision
//
// Writes are only accepted in standalone mode, as from the web interface. A request that
// breaks several rules gets the exception of the first one broken, in the order of the
// Modbus application protocol's state diagrams: unknown function (1), quantity, byte count
// or request length (3), address range (2), written value (3), and last the operating mode
// (1), so that a malformed request gets the same answer in every mode.
class ModbusMap
{
public:
    static constexpr int STATES = 8;
    static constexpr int INPUT_REGISTERS = 6;
    static constexpr int HOLDING_REGISTERS = 1;
    static constexpr int STANDALONE_MODE = 2;
    // A device identification object longer than this is cut, so that every answer fits the
    // 253 bytes of a PDU.
    static constexpr int MAX_OBJECT_LENGTH = 64;

    enum Exception : quint8 {
        ILLEGAL_FUNCTION = 1,
        ILLEGAL_DATA_ADDRESS = 2,
        ILLEGAL_DATA_VALUE = 3,
    };

    struct Answer
    {
        QByteArray pdu; // function code and data, or the exception; empty: nothing to answer
        std::optional<QList<int>> gpo; // an accepted write: all eight new output states
    };

    // `request` is a PDU: the function code, then its data.
    Answer answer(const QByteArray &request, const modbus_state_t &state) const;

    // The revision text of device identification object 2 (the program's version).
    void set_revision(const QString &text) { revision = text; }

    static QByteArray exception(quint8 function, Exception code);

private:
    Answer read_bits(const QByteArray &request, const QList<int> &states) const;
    Answer read_registers(const QByteArray &request, const QList<quint16> &registers) const;
    Answer write_coil(const QByteArray &request, const modbus_state_t &state) const;
    Answer write_coils(const QByteArray &request, const modbus_state_t &state) const;
    Answer write_register(const QByteArray &request, const modbus_state_t &state) const;
    Answer write_registers(const QByteArray &request, const modbus_state_t &state) const;
    Answer identify(const QByteArray &request) const;

    QString revision;
};

#endif
