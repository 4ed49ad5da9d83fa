#include "panel-port-map.h"

namespace {
struct panel_role_t
{
    int first_output; // output of button 1, counted from 0
    int buttons;
    bool toggle; // toggle switches that react only to a press (value 1); else set the value
    bool shows_outputs; // LEDs show outputs, else inputs
    int first_led_state; // state shown on LED 1, counted from 0
    int lit_leds; // LEDs past these show 0
};

const panel_role_t kRoles[PanelPortMap::PANELS] = {
    { 0, 4, true, true, 0, 4 },
    { 4, 4, true, true, 4, 4 },
    { 0, 4, false, false, 0, 4 },
    { 4, 4, false, false, 4, 4 },
    { 0, 5, false, false, 0, 5 },
};
} // namespace

PanelPortMap::PanelPortMap(const std::array<quint16, PANELS> &ports) : ports(ports) {}

QString PanelPortMap::source(int panel) const
{
    return QStringLiteral("panel %1").arg(port(panel));
}

std::optional<QList<int>> PanelPortMap::command(int panel, int type, int data,
                                                const QList<int> &gpo) const
{
    const panel_role_t &role = kRoles[panel];
    if (type < 1 || type > role.buttons)
        return std::nullopt;
    const int output = role.first_output + type - 1;
    QList<int> next = gpo;
    if (role.toggle) {
        if (data != 1)
            return std::nullopt;
        next[output] = next[output] == 0 ? 1 : 0;
    } else {
        next[output] = data;
    }
    return next;
}

std::array<int, PanelPortMap::LEDS> PanelPortMap::leds(int panel, const QList<int> &gpi,
                                                       const QList<int> &gpo) const
{
    const panel_role_t &role = kRoles[panel];
    const QList<int> &states = role.shows_outputs ? gpo : gpi;
    std::array<int, LEDS> out {};
    for (int n = 0; n < role.lit_leds; ++n)
        out[size_t(n)] = states.value(role.first_led_state + n);
    return out;
}
