// SPDX-License-Identifier: MIT
// The frei0r build of the vornel filter (quivelle.so) as a Shotcut filter. Shotcut lists a
// filter whose folder under share/shotcut/qml/filters holds a meta*.qml whose mlt_service MLT
// has. It finds the description of a filter in a project by the filter's shotcut:filter
// property, which is the objectName of the description that added it, or else by its
// mlt_service. This description has no objectName, so a filter added by Shotcut and one
// written into a project by hand ("frei0r.quivelle" without shotcut:filter) are both found.
// The parameters are the plug-in's, by index: the coefficients are its real-unit doubles
// (13..20), which MLT passes as they are and animates; a look's controls (22..27) are doubles p
// in 0..1 for p times the control's maximum. A test checks them against the
// parameter table.
import QtQuick 2.0
import org.shotcut.qml 1.0

Metadata {
    type: Metadata.Filter
    name: qsTr('vornel: trail, echo, denoise, motion detection')
    keywords: qsTr('trails echo feedback denoise motion temporal recursive ghost smear', 'search keywords for the vornel video filter') + ' vornel quivelle'
    mlt_service: 'frei0r.quivelle'
    qml: 'ui.qml'

    keyframes {
        allowAnimateIn: true
        allowAnimateOut: true
        simpleProperties: ['13', '14', '15', '16', '17', '18', '19', '20', '22', '23', '24', '25', '26', '27']
        parameters: [
            Parameter {
                name: 'a0'
                property: '13'
                isCurve: true
                minimum: -10
                maximum: 10
            },
            Parameter {
                name: 'a1'
                property: '14'
                isCurve: true
                minimum: -10
                maximum: 10
            },
            Parameter {
                name: 'a2'
                property: '15'
                isCurve: true
                minimum: -10
                maximum: 10
            },
            Parameter {
                name: 'a3'
                property: '16'
                isCurve: true
                minimum: -10
                maximum: 10
            },
            Parameter {
                name: 'b0'
                property: '17'
                isCurve: true
                minimum: -10
                maximum: 10
            },
            Parameter {
                name: 'b1'
                property: '18'
                isCurve: true
                minimum: -10
                maximum: 10
            },
            Parameter {
                name: 'b2'
                property: '19'
                isCurve: true
                minimum: -10
                maximum: 10
            },
            Parameter {
                name: 'b3'
                property: '20'
                isCurve: true
                minimum: -10
                maximum: 10
            },
            Parameter {
                name: 'Trail half-life (frames)'
                property: '22'
                isCurve: true
                minimum: 0.004166666666666667
                maximum: 1
            },
            Parameter {
                name: 'Trail strength'
                property: '23'
                isCurve: true
                minimum: 0
                maximum: 1
            },
            Parameter {
                name: 'Echo delay (frames)'
                property: '24'
                isCurve: true
                minimum: 0.3333333333333333
                maximum: 1
            },
            Parameter {
                name: 'Echo feedback'
                property: '25'
                isCurve: true
                minimum: 0
                maximum: 1
            },
            Parameter {
                name: 'Denoise strength'
                property: '26'
                isCurve: true
                minimum: 0
                maximum: 1
            },
            Parameter {
                name: 'Motion sensitivity'
                property: '27'
                isCurve: true
                minimum: 0.05
                maximum: 1
            }
        ]
    }
}
