/*
 * Turns one Modbus request PDU into its answer. answer() dispatches on the function code to a
 * handler, and each handler checks the request in the header's order. It returns either an
 * exception PDU from fail() or the normal reply. Reads are built from the pushed modbus_state_t:
 * lists of states for coils and inputs, 16-bit fields for registers. Writes leave the state
 * untouched, as every method is const, and return all eight new output states beside the reply.
 * Device identification serves three fixed objects, the last of them the revision text.
 */
#include "modbus-map.h"

namespace {

// The function codes answer() dispatches; any other code gets ILLEGAL_FUNCTION.
enum Function : quint8 {
    READ_COILS = 0x01,
    READ_DISCRETE_INPUTS = 0x02,
    READ_HOLDING_REGISTERS = 0x03,
    READ_INPUT_REGISTERS = 0x04,
    WRITE_SINGLE_COIL = 0x05,
    WRITE_SINGLE_REGISTER = 0x06,
    WRITE_MULTIPLE_COILS = 0x0F,
    WRITE_MULTIPLE_REGISTERS = 0x10,
    ENCAPSULATED_INTERFACE = 0x2B,
};

// MEI type of function 43 that identify() serves; any other type is refused as an unknown
// function.
constexpr quint8 READ_DEVICE_IDENTIFICATION = 0x0E;
// Basic identification, both stream and individual access.
constexpr quint8 CONFORMITY_BASIC = 0x81;
// Object ids 0 to 2; a stream read naming a higher id starts again from 0.
constexpr quint8 IDENTIFICATION_OBJECTS = 3;
// Turns a coil on in a single coil write; 0 turns it off, and any other value is
// ILLEGAL_DATA_VALUE.
constexpr quint16 COIL_ON = 0xFF00;

// The largest quantities a request may name, from the Modbus application protocol: what
// still fits one PDU.
constexpr int MAX_READ_BITS = 2000;
// 125 registers make 250 data bytes; with the function code and byte count that is 252, within a
// 253-byte PDU.
constexpr int MAX_READ_REGISTERS = 125;
// 1968 bits take 246 bytes; with function, start, quantity and byte count (6 bytes) that is 252.
constexpr int MAX_WRITE_BITS = 1968;
// 123 registers take 246 bytes, plus the same 6 request bytes: 252.
constexpr int MAX_WRITE_REGISTERS = 123;

quint16 u16(const QByteArray &b, int pos)
{
    return quint16((quint8(b[pos]) << 8) | quint8(b[pos + 1]));
}

// Appends the high byte first, as Modbus sends every 16-bit field.
void put16(QByteArray &b, quint16 v)
{
    b.append(char(v >> 8));
    b.append(char(v & 0xFF));
}

// 1 only for a nonzero state; an index past the list's end reads as 0.
int state_at(const QList<int> &states, int i)
{
    return i < states.size() && states[i] != 0 ? 1 : 0;
}

// Bit i holds state i; states {1, 0, 3} give binary 101, that is 5.
quint16 bit_field(const QList<int> &states)
{
    quint16 field = 0;
    for (int i = 0; i < ModbusMap::STATES; ++i)
        field |= quint16(state_at(states, i) << i);
    return field;
}

// Unpacks bits 0 to 7: 5 gives {1, 0, 1, 0, 0, 0, 0, 0}; higher bits are ignored, which is why
// register writes refuse values above 0xFF first.
QList<int> states_of(quint16 field)
{
    QList<int> states;
    for (int i = 0; i < ModbusMap::STATES; ++i)
        states << ((field >> i) & 1);
    return states;
}

// The outputs a coil write starts from: those it does not name keep their values as they are
// (a control panel may have set one to more than 1).
QList<int> eight(const QList<int> &states)
{
    // Pads a short list with 0 and drops entries past the eighth, so every written index that
    // passed the address check is in range.
    QList<int> out;
    for (int i = 0; i < ModbusMap::STATES; ++i)
        out << states.value(i, 0);
    return out;
}

// The request is never empty here, as answer() returns before dispatching an empty one.
ModbusMap::Answer fail(const QByteArray &request, ModbusMap::Exception code)
{
    return { ModbusMap::exception(quint8(request[0]), code), std::nullopt };
}

bool in_map(int start, int quantity, int size)
{
    // Both values come from 16-bit fields, so the sum fits an int: start 6 and quantity 3 give 9,
    // past 8, and fail.
    return start + quantity <= size;
}

} // namespace

QByteArray ModbusMap::exception(quint8 function, Exception code)
{
    QByteArray pdu;
    // The high bit marks an exception: a refused 0x05 answers 0x85 and the code.
    pdu.append(char(function | 0x80));
    pdu.append(char(code));
    return pdu;
}

ModbusMap::Answer ModbusMap::answer(const QByteArray &request, const modbus_state_t &state) const
{
    // No function code: an empty PDU and no write.
    if (request.isEmpty())
        return {};
    switch (quint8(request[0])) {
    case READ_COILS:
        return read_bits(request, state.gpo);
    case READ_DISCRETE_INPUTS:
        return read_bits(request, state.gpi);
    case READ_HOLDING_REGISTERS:
        // One entry, the outputs' field, so only address 0 exists.
        return read_registers(request, { bit_field(state.gpo) });
    case READ_INPUT_REGISTERS:
        // The list order fixes input-register addresses 0 to 5; a mode of -1, before any push,
        // reads as 65535.
        return read_registers(request,
            { bit_field(state.gpi), bit_field(state.gpo), quint16(state.link != 0),
              quint16(state.rs232_link != 0), quint16(state.mode), quint16(state.failsafe != 0) });
    case WRITE_SINGLE_COIL:
        return write_coil(request, state);
    case WRITE_MULTIPLE_COILS:
        return write_coils(request, state);
    case WRITE_SINGLE_REGISTER:
        return write_register(request, state);
    case WRITE_MULTIPLE_REGISTERS:
        return write_registers(request, state);
    case ENCAPSULATED_INTERFACE:
        return identify(request);
    default:
        return fail(request, ILLEGAL_FUNCTION);
    }
}

ModbusMap::Answer ModbusMap::read_bits(const QByteArray &request, const QList<int> &states) const
{
    // Function, start and quantity: exactly 5 bytes.
    if (request.size() != 5)
        return fail(request, ILLEGAL_DATA_VALUE);
    const int start = u16(request, 1);
    const int quantity = u16(request, 3);
    if (quantity < 1 || quantity > MAX_READ_BITS)
        return fail(request, ILLEGAL_DATA_VALUE);
    if (!in_map(start, quantity, STATES))
        return fail(request, ILLEGAL_DATA_ADDRESS);
    QByteArray pdu;
    pdu.append(request[0]);
    // Rounds up: quantity 10 needs 2 bytes, the top six bits of the second left 0.
    const int bytes = (quantity + 7) / 8;
    pdu.append(char(bytes));
    QByteArray bits(bytes, 0);
    for (int i = 0; i < quantity; ++i)
        bits[i / 8] = char(quint8(bits[i / 8]) | (state_at(states, start + i) << (i % 8)));
    return { pdu + bits, std::nullopt };
}

ModbusMap::Answer ModbusMap::read_registers(const QByteArray &request,
                                            const QList<quint16> &registers) const
{
    if (request.size() != 5)
        return fail(request, ILLEGAL_DATA_VALUE);
    const int start = u16(request, 1);
    const int quantity = u16(request, 3);
    if (quantity < 1 || quantity > MAX_READ_REGISTERS)
        return fail(request, ILLEGAL_DATA_VALUE);
    if (!in_map(start, quantity, registers.size()))
        return fail(request, ILLEGAL_DATA_ADDRESS);
    QByteArray pdu;
    pdu.append(request[0]);
    // The byte count is 2 per register, at most 250, which fits the byte.
    pdu.append(char(quantity * 2));
    for (int i = 0; i < quantity; ++i)
        put16(pdu, registers[start + i]);
    return { pdu, std::nullopt };
}

ModbusMap::Answer ModbusMap::write_coil(const QByteArray &request, const modbus_state_t &state) const
{
    if (request.size() != 5)
        return fail(request, ILLEGAL_DATA_VALUE);
    const int address = u16(request, 1);
    const quint16 value = u16(request, 3);
    if (value != 0 && value != COIL_ON)
        return fail(request, ILLEGAL_DATA_VALUE);
    if (address >= STATES)
        return fail(request, ILLEGAL_DATA_ADDRESS);
    if (state.mode != STANDALONE_MODE)
        return fail(request, ILLEGAL_FUNCTION);
    // Starts from the current outputs, so only the addressed output changes, to 0 or 1.
    QList<int> gpo = eight(state.gpo);
    gpo[address] = value == COIL_ON ? 1 : 0;
    // A single coil write is answered with the request itself.
    return { request, gpo };
}

ModbusMap::Answer ModbusMap::write_coils(const QByteArray &request, const modbus_state_t &state) const
{
    if (request.size() < 6)
        return fail(request, ILLEGAL_DATA_VALUE);
    const int start = u16(request, 1);
    const int quantity = u16(request, 3);
    const int bytes = quint8(request[5]);
    // Quantity 8 needs a byte count of 1 and a 7-byte request; any mismatch between the three is
    // one error.
    if (quantity < 1 || quantity > MAX_WRITE_BITS || bytes != (quantity + 7) / 8
        || request.size() != 6 + bytes)
        return fail(request, ILLEGAL_DATA_VALUE);
    if (!in_map(start, quantity, STATES))
        return fail(request, ILLEGAL_DATA_ADDRESS);
    if (state.mode != STANDALONE_MODE)
        return fail(request, ILLEGAL_FUNCTION);
    QList<int> gpo = eight(state.gpo);
    for (int i = 0; i < quantity; ++i)
        gpo[start + i] = (quint8(request[6 + i / 8]) >> (i % 8)) & 1;
    // The reply is function, start and quantity: the first 5 bytes.
    return { request.left(5), gpo };
}

ModbusMap::Answer ModbusMap::write_register(const QByteArray &request,
                                            const modbus_state_t &state) const
{
    if (request.size() != 5)
        return fail(request, ILLEGAL_DATA_VALUE);
    const int address = u16(request, 1);
    const quint16 value = u16(request, 3);
    if (address >= HOLDING_REGISTERS)
        return fail(request, ILLEGAL_DATA_ADDRESS);
    // Bits 8 to 15 name no output.
    if (value > 0xFF)
        return fail(request, ILLEGAL_DATA_VALUE);
    if (state.mode != STANDALONE_MODE)
        return fail(request, ILLEGAL_FUNCTION);
    // The value's eight bits become all eight outputs, each 0 or 1, and the request is echoed.
    return { request, states_of(value) };
}

ModbusMap::Answer ModbusMap::write_registers(const QByteArray &request,
                                             const modbus_state_t &state) const
{
    if (request.size() < 6)
        return fail(request, ILLEGAL_DATA_VALUE);
    const int start = u16(request, 1);
    const int quantity = u16(request, 3);
    const int bytes = quint8(request[5]);
    if (quantity < 1 || quantity > MAX_WRITE_REGISTERS || bytes != quantity * 2
        || request.size() != 6 + bytes)
        return fail(request, ILLEGAL_DATA_VALUE);
    // With one holding register, the only range that passes is start 0, quantity 1, so the request
    // is 8 bytes long.
    if (!in_map(start, quantity, HOLDING_REGISTERS))
        return fail(request, ILLEGAL_DATA_ADDRESS);
    // In the map, the only register written is register 0.
    const quint16 value = u16(request, 6);
    if (value > 0xFF)
        return fail(request, ILLEGAL_DATA_VALUE);
    if (state.mode != STANDALONE_MODE)
        return fail(request, ILLEGAL_FUNCTION);
    return { request.left(5), states_of(value) };
}

ModbusMap::Answer ModbusMap::identify(const QByteArray &request) const
{
    // Other MEI types (CANopen general reference) are not implemented.
    if (request.size() < 2 || quint8(request[1]) != READ_DEVICE_IDENTIFICATION)
        return fail(request, ILLEGAL_FUNCTION);
    if (request.size() != 4)
        return fail(request, ILLEGAL_DATA_VALUE);
    // Read codes 1 to 3 are stream reads, which return every object from `object` on; code 4 is
    // individual access, which returns one object.
    const quint8 code = quint8(request[2]);
    quint8 object = quint8(request[3]);
    if (code < 1 || code > 4)
        return fail(request, ILLEGAL_DATA_VALUE);
    if (object >= IDENTIFICATION_OBJECTS) {
        // Stream access restarts at the first object; individual access names one that exists.
        if (code == 4)
            return fail(request, ILLEGAL_DATA_ADDRESS);
        object = 0;
    }
    const QByteArray objects[IDENTIFICATION_OBJECTS] = {
        QByteArrayLiteral("Tolvane"),
        QByteArrayLiteral("tolvane"),
        revision.toUtf8().left(MAX_OBJECT_LENGTH),
    };
    // Code 1 with object 1 returns objects 1 and 2; code 4 with object 2 returns only object 2.
    const quint8 last = code == 4 ? object : IDENTIFICATION_OBJECTS - 1;
    // Echoes function, MEI type and read code.
    QByteArray pdu = request.left(3);
    pdu.append(char(CONFORMITY_BASIC));
    pdu.append(char(0)); // no more follows
    pdu.append(char(0)); // next object id
    pdu.append(char(last - object + 1));
    for (quint8 id = object; id <= last; ++id) {
        pdu.append(char(id));
        // Each length fits one byte, as the revision is cut to MAX_OBJECT_LENGTH; the longest
        // answer is 7 + 9 + 9 + 66 = 91 bytes.
        pdu.append(char(objects[id].size()));
        pdu.append(objects[id]);
    }
    return { pdu, std::nullopt };
}
