#ifndef PANEL_PORT_MAP_H
#define PANEL_PORT_MAP_H

#include <QList>
#include <QString>
#include <QtGlobal>

#include <array>
#include <optional>

// What each of the five control-panel ports means: which outputs its buttons drive (as
// toggle switches or by setting the value sent) and which states its five LEDs show.
//
//   panel  port   buttons                         LEDs 1 to 5
//   a      10010  1-4 toggle outputs 1-4 on 1      outputs 1-4, off
//   b      10011  1-4 toggle outputs 5-8 on 1      outputs 5-8, off
//   a_2    10012  1-4 set outputs 1-4              inputs 1-4, off
//   b_2    10013  1-4 set outputs 5-8              inputs 5-8, off
//   c      10014  1-5 set outputs 1-5              inputs 1-5
//
// None of them looks at the operating mode.
class PanelPortMap
{
public:
    static constexpr int PANELS = 5;
    static constexpr int LEDS = 5;

    explicit PanelPortMap(const std::array<quint16, PANELS> &ports);

    quint16 port(int panel) const { return ports[size_t(panel)]; }
    // Who caused a change: "panel <port>".
    QString source(int panel) const;

    // The outputs after the panel's command (button `type` counted from 1, value `data`), or
    // nothing when the command is not acted on.
    std::optional<QList<int>> command(int panel, int type, int data, const QList<int> &gpo) const;
    // The panel's LEDs 1 to 5.
    std::array<int, LEDS> leds(int panel, const QList<int> &gpi, const QList<int> &gpo) const;

private:
    std::array<quint16, PANELS> ports;
};

#endif
