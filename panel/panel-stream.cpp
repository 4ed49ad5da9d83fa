#include "panel-stream.h"

#include "vgpi-constants.h"
#include "vgpi_api.h"

QByteArray Panel_stream::handshake()
{
    return QByteArray(reinterpret_cast<const char *>(VGPI_PANEL_HANDSHAKE),
                      sizeof VGPI_PANEL_HANDSHAKE);
}

Panel_stream::Step Panel_stream::receive(const QByteArray &chunk, Vgpi_api &parser)
{
    if (!awaiting_handshake) {
        parser.parse_frame(chunk);
        return FRAMES;
    }
    awaiting_handshake = false;
    // The owner logs a refusal: it knows whether a crowd of them is being summarised.
    return chunk == handshake() ? GREETED : REFUSED;
}
