// SPDX-License-Identifier: MIT
// The controls of the vornel filter in Shotcut's Filters panel: the presets, the look and its
// controls, the eight coefficients (the look's and the coefficients keyframeable), the switches,
// the motion guard and the alpha. The plug-in keeps each instance's
// frame history, so the filter runs in one slice (threads 1): MLT would otherwise cut each
// frame into slices, each filtered by an instance of its own.
import QtQuick 2.12
import QtQuick.Controls 2.12
import QtQuick.Layouts 1.12
import Shotcut.Controls 1.0 as Shotcut

Shotcut.KeyframableFilter {
    id: root

    // The plug-in's parameters by index, as the parameter table and the looks give them; a test
    // checks each line against them and the project's presets.
    readonly property var numbers: [
        {"property": "13", "label": "a0", "minimum": -10, "maximum": 10, "step": 0.01, "value": 1, "help": "weight of the current frame x[n]"},
        {"property": "14", "label": "a1", "minimum": -10, "maximum": 10, "step": 0.01, "value": 0, "help": "weight of the previous input frame x[n-1]"},
        {"property": "15", "label": "a2", "minimum": -10, "maximum": 10, "step": 0.01, "value": 0, "help": "weight of the input frame x[n-2]"},
        {"property": "16", "label": "a3", "minimum": -10, "maximum": 10, "step": 0.01, "value": 0, "help": "weight of the input frame x[n-3]"},
        {"property": "17", "label": "b0", "minimum": -10, "maximum": 10, "step": 0.01, "value": 1, "help": "the divisor of the whole sum (1 leaves it as it is; 0 divides by zero)"},
        {"property": "18", "label": "b1", "minimum": -10, "maximum": 10, "step": 0.01, "value": 0, "help": "weight of the previous output y[n-1], subtracted (-0.75 leaves a trail)"},
        {"property": "19", "label": "b2", "minimum": -10, "maximum": 10, "step": 0.01, "value": 0, "help": "weight of the output y[n-2], subtracted"},
        {"property": "20", "label": "b3", "minimum": -10, "maximum": 10, "step": 0.01, "value": 0, "help": "weight of the output y[n-3], subtracted"}
    ]
    readonly property var switches: [
        {"property": "0", "label": "Record", "value": 1, "help": "Record new images or keep the old ones"},
        {"property": "10", "label": "Restart on seeks", "value": 1, "help": "start afresh when time goes backwards or jumps ahead by more than about a second (a seek, a cut)"},
        {"property": "11", "label": "Warm start", "value": 1, "help": "start from the first frame as if it had always been there; off gives four black frames and a fade from black"},
        {"property": "28", "label": "Keep levels", "value": 0, "help": "keep the output history finer than the 8-bit output and round the output, so that a steady level stays that level and a trail fades to exactly the background; off: the engine module's arithmetic"}
    ]
    // Whole numbers of levels, stored as doubles p in 0..1 for p times the maximum.
    readonly property var levels: [
        {"property": "29", "label": "Motion guard", "minimum": 0, "maximum": 255, "step": 1, "value": 0, "help": "where a colour of the input leaves the filter's output by more than this many levels, the output is the input's, so that motion stays sharp under a denoise; 0 is off, 24 a start"}
    ]
    readonly property var choices: [
        {"property": "12", "label": "Alpha", "value": 0, "words": ["keep", "filter"], "shown": ["Keep the input's alpha", "Filter the alpha too"], "help": "keep: the input's alpha; filter: the alpha through the same filter as the colours"}
    ]
    // The look choice (a string: "none" or a look's id), then each look's controls, doubles p in
    // 0..1 for the value p times the control's maximum.
    readonly property string lookProperty: "21"
    readonly property var looks: [
        {"id": "none", "label": "None: the coefficients as given", "help": ""},
        {"id": "trail", "label": "Trail", "help": "moving things leave a trail that fades, halving every so many frames"},
        {"id": "echo", "label": "Echo", "help": "a ghost of the picture some frames back, fed back so that it repeats and fades"},
        {"id": "denoise", "label": "Denoise", "help": "temporal denoising: each frame mixed with the average of the last four"},
        {"id": "motion", "label": "Motion detection", "help": "only what moved lights up: the difference from the last frame, amplified"}
    ]
    readonly property var lookControls: [
        {"look": "trail", "id": "trail", "property": "22", "label": "Trail half-life (frames)", "minimum": 0.5, "maximum": 120, "step": 0.01, "value": 3, "help": "frames until a trail fades to half; long trails also keep a faint dark ghost where a dark thing passed"},
        {"look": "trail", "id": "strength", "property": "23", "label": "Trail strength", "minimum": 0, "maximum": 1, "step": 0.01, "value": 1, "help": "how much of the picture is trail: 0 none, 1 all trail"},
        {"look": "echo", "id": "echo_delay", "property": "24", "label": "Echo delay (frames)", "minimum": 1, "maximum": 3, "step": 1, "value": 3, "help": "how many frames back the ghost is: 1, 2 or 3"},
        {"look": "echo", "id": "echo_feedback", "property": "25", "label": "Echo feedback", "minimum": 0, "maximum": 0.9, "step": 0.01, "value": 0.5, "help": "how strong each repeat is against the last: 0 no echo, 0.9 long echoes"},
        {"look": "denoise", "id": "denoise", "property": "26", "label": "Denoise strength", "minimum": 0, "maximum": 1, "step": 0.01, "value": 0.5, "help": "0 the picture as it is, 1 the average of four frames (still scenes come out clean, moving things blur)"},
        {"look": "motion", "id": "motion", "property": "27", "label": "Motion sensitivity", "minimum": 0.5, "maximum": 10, "step": 0.1, "value": 4, "help": "how much a change between frames is amplified; what stands still is black"}
    ]
    // The project's presets, in the coefficients' order a0..b3, with no look.
    readonly property var presets: [
        {"name": "identity", "values": [1, 0, 0, 0, 1, 0, 0, 0]},
        {"name": "trails", "values": [0.25, 0, 0, 0, 1, -0.75, 0, 0]},
        {"name": "longtrails", "values": [0.1, 0, 0, 0, 1, -0.9, 0, 0]},
        {"name": "smooth", "values": [0.25, 0.25, 0.25, 0.25, 1, 0, 0, 0]},
        {"name": "echo", "values": [0.6, 0, 0, 0.4, 1, 0, 0, 0]},
        {"name": "motion", "values": [4, -4, 0, 0, 1, 0, 0, 0]}
    ]
    // The plug-in's setting text, which a project written by hand may use for the coefficients.
    readonly property string settingProperty: "9"
    // The sliders, each keyframeable: the coefficients, then the looks' controls.
    readonly property var sliderList: numbers.concat(lookControls)
    // What a preset holds. MLT writes a preset whose names are all numbers as a YAML list and
    // reads it back numbered from 0, so the list holds threads too.
    readonly property var allParameters: sliderList.concat(switches, levels, choices).map(function (p) {
        return p.property;
    }).concat([lookProperty, 'threads'])
    property string look: "none"

    // A slider's value as the plug-in takes it: a coefficient as it is, a look's control as p.
    function stored(c, value) {
        return c.look ? value / c.maximum : value;
    }

    function shown(c, value) {
        return c.look ? value * c.maximum : value;
    }

    // A number as the text MLT keeps, in full (the shortest that reads back as the same double):
    // MLT writes a number that it holds as a double with six digits ("%g"), so that an echo
    // feedback of 0.5, stored as 0.5 / 0.9, would come back from a saved project as 0.5000004.
    // Shotcut runs MLT with C's numbers (Mlt::Controller::resetLocale), so the point is '.'.
    function numberText(value) {
        return String(value);
    }

    // As KeyframableFilter's, with the values as numberText gives them.
    function initializeSimpleKeyframes() {
        for (var i in keyframableParameters) {
            var parameter = keyframableParameters[i];
            middleValues[i] = numberText(filter.getDouble(parameter, filter.animateIn));
            if (filter.animateIn > 0)
                startValues[i] = numberText(filter.getDouble(parameter, 0));
            if (filter.animateOut > 0)
                endValues[i] = numberText(filter.getDouble(parameter, filter.duration - 1));
        }
    }

    function decimalsOf(step) {
        return Math.max(0, Math.ceil(-Math.log(step) / Math.LN10 - 1e-9));
    }

    // Values for the coefficients a0..b3, the first numbers.
    function setCoefficients(values) {
        for (var i = 0; i < values.length; i++)
            filter.set(numbers[i].property, numberText(values[i]));
    }

    function setDefaults(lookId) {
        for (var i = 0; i < sliderList.length; i++)
            filter.set(sliderList[i].property, numberText(stored(sliderList[i], sliderList[i].value)));
        for (var j = 0; j < switches.length; j++)
            filter.set(switches[j].property, switches[j].value);
        for (var l = 0; l < levels.length; l++)
            filter.set(levels[l].property, numberText(levels[l].value / levels[l].maximum));
        for (var k = 0; k < choices.length; k++)
            filter.set(choices[k].property, choices[k].words[choices[k].value]);
        filter.set(lookProperty, lookId);
    }

    function lookIndex() {
        for (var i = 0; i < looks.length; i++) {
            if (looks[i].id === look)
                return i;
        }
        return 0;
    }

    function setControls() {
        var position = getPosition();
        blockUpdate = true;
        look = filter.get(lookProperty) === '' ? looks[0].id : filter.get(lookProperty);
        lookCombo.currentIndex = lookIndex();
        for (var i = 0; i < sliderList.length; i++) {
            var c = sliderList[i];
            var text = filter.get(c.property);
            sliders.itemAt(i).value = text === '' ? c.value : shown(c, filter.getDouble(c.property, position));
            keyframeButtons.itemAt(i).checked = filter.animateIn <= 0 && filter.animateOut <= 0 && filter.keyframeCount(c.property) > 0;
        }
        for (var j = 0; j < switches.length; j++)
            switchBoxes.itemAt(j).checked = filter.get(switches[j].property) === '' ? switches[j].value === 1 : filter.getDouble(switches[j].property) !== 0;
        for (var l = 0; l < levels.length; l++)
            levelSliders.itemAt(l).value = filter.get(levels[l].property) === '' ? levels[l].value : Math.round(filter.getDouble(levels[l].property) * levels[l].maximum);
        var alpha = choices[0].words.indexOf(filter.get(choices[0].property));
        alphaCombo.currentIndex = alpha < 0 ? choices[0].value : alpha;
        settingNote.text = qsTr('This filter also sets the coefficients by the text "%1", which the sliders do not show; a coefficient changed here replaces that one.').arg(filter.get(settingProperty));
        settingNote.visible = filter.get(settingProperty) !== '';
        blockUpdate = false;
        enableControls(isSimpleKeyframesActive());
    }

    function enableControls(enabled) {
        for (var i = 0; i < sliderList.length; i++)
            sliders.itemAt(i).enabled = enabled && (sliderList[i].look ? true : look === looks[0].id);
    }

    function updateSimpleKeyframes() {
        setControls();
        for (var i = 0; i < sliderList.length; i++)
            updateFilter(sliderList[i].property, numberText(stored(sliderList[i], sliders.itemAt(i).value)), keyframeButtons.itemAt(i), null);
    }

    keyframableParameters: sliderList.map(function (c) {
        return c.property;
    })
    startValues: sliderList.map(function (c) {
        return numberText(stored(c, c.value));
    })
    middleValues: sliderList.map(function (c) {
        return numberText(stored(c, c.value));
    })
    endValues: sliderList.map(function (c) {
        return numberText(stored(c, c.value));
    })
    width: 420
    height: 560
    Component.onCompleted: {
        // One slice, also for a filter that a project brings with another threads value.
        if (filter.isNew || filter.get('threads') !== '1')
            filter.set('threads', 1);
        if (filter.isNew) {
            for (var i = 0; i < presets.length; i++) {
                setDefaults(looks[0].id);
                setCoefficients(presets[i].values);
                filter.savePreset(allParameters, presets[i].name);
            }
            // A new filter opens on the first look, a trail, at its controls' defaults.
            setDefaults(looks[1].id);
            filter.savePreset(allParameters);
        }
        setControls();
    }

    GridLayout {
        id: grid

        anchors.fill: parent
        anchors.margins: 8
        columns: 4

        Label {
            text: qsTr('Preset')
            Layout.alignment: Qt.AlignRight
            Layout.row: 0
            Layout.column: 0
        }

        Shotcut.Preset {
            id: preset

            parameters: allParameters
            Layout.row: 0
            Layout.column: 1
            Layout.columnSpan: 3
            onBeforePresetLoaded: resetSimpleKeyframes()
            onPresetSelected: {
                setControls();
                initializeSimpleKeyframes();
            }
        }

        Label {
            text: qsTr('Look')
            Layout.alignment: Qt.AlignRight
            Layout.row: 1
            Layout.column: 0
        }

        Shotcut.ComboBox {
            id: lookCombo

            implicitWidth: 240
            model: looks.map(function (l) {
                return l.label;
            })
            Layout.row: 1
            Layout.column: 1
            Layout.columnSpan: 3
            onActivated: {
                look = looks[currentIndex].id;
                filter.set(lookProperty, look);
                enableControls(isSimpleKeyframesActive());
            }
        }

        Label {
            text: looks[lookIndex()].help + qsTr('. The look sets the coefficients; choose None to set them below.')
            visible: look !== looks[0].id
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
            Layout.row: 2
            Layout.column: 1
            Layout.columnSpan: 3
        }

        Label {
            id: settingNote

            visible: false
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
            Layout.row: 3
            Layout.column: 1
            Layout.columnSpan: 3
        }

        // The look's controls first, then the coefficients: a row each.
        Repeater {
            model: sliderList.length

            Label {
                text: sliderList[index].label
                visible: !sliderList[index].look || sliderList[index].look === look
                Layout.alignment: Qt.AlignRight
                Layout.row: 4 + (index + lookControls.length) % sliderList.length
                Layout.column: 0

                Shotcut.HoverTip {
                    text: sliderList[index].help
                }
            }
        }

        Repeater {
            id: sliders

            model: sliderList.length

            Shotcut.SliderSpinner {
                minimumValue: sliderList[index].minimum
                maximumValue: sliderList[index].maximum
                stepSize: sliderList[index].step
                decimals: sliderList[index].look ? decimalsOf(sliderList[index].step) : 4
                visible: !sliderList[index].look || sliderList[index].look === look
                Layout.fillWidth: true
                Layout.row: 4 + (index + lookControls.length) % sliderList.length
                Layout.column: 1
                onValueChanged: updateFilter(sliderList[index].property, numberText(stored(sliderList[index], value)), keyframeButtons.itemAt(index), getPosition())
            }
        }

        Repeater {
            model: sliderList.length

            Shotcut.UndoButton {
                visible: !sliderList[index].look || sliderList[index].look === look
                Layout.row: 4 + (index + lookControls.length) % sliderList.length
                Layout.column: 2
                onClicked: sliders.itemAt(index).value = sliderList[index].value
            }
        }

        Repeater {
            id: keyframeButtons

            model: sliderList.length

            Shotcut.KeyframesButton {
                visible: !sliderList[index].look || sliderList[index].look === look
                Layout.row: 4 + (index + lookControls.length) % sliderList.length
                Layout.column: 3
                onToggled: {
                    enableControls(true);
                    toggleKeyframes(checked, sliderList[index].property, numberText(stored(sliderList[index], sliders.itemAt(index).value)));
                }
            }
        }

        Repeater {
            id: switchBoxes

            model: switches.length

            CheckBox {
                text: switches[index].label
                Layout.row: 4 + sliderList.length + index
                Layout.column: 1
                Layout.columnSpan: 3
                onClicked: filter.set(switches[index].property, checked ? 1 : 0)

                Shotcut.HoverTip {
                    text: switches[index].help
                }
            }
        }

        Repeater {
            model: levels.length

            Label {
                text: levels[index].label
                Layout.alignment: Qt.AlignRight
                Layout.row: 4 + sliderList.length + switches.length + index
                Layout.column: 0

                Shotcut.HoverTip {
                    text: levels[index].help
                }
            }
        }

        // A level's slider, not keyframeable: it is stored as p = value / maximum.
        Repeater {
            id: levelSliders

            model: levels.length

            Shotcut.SliderSpinner {
                minimumValue: levels[index].minimum
                maximumValue: levels[index].maximum
                stepSize: levels[index].step
                decimals: 0
                Layout.fillWidth: true
                Layout.row: 4 + sliderList.length + switches.length + index
                Layout.column: 1
                onValueChanged: {
                    if (!blockUpdate)
                        filter.set(levels[index].property, numberText(value / levels[index].maximum));
                }
            }
        }

        Repeater {
            model: levels.length

            Shotcut.UndoButton {
                Layout.row: 4 + sliderList.length + switches.length + index
                Layout.column: 2
                onClicked: levelSliders.itemAt(index).value = levels[index].value
            }
        }

        Label {
            text: choices[0].label
            Layout.alignment: Qt.AlignRight
            Layout.row: 4 + sliderList.length + switches.length + levels.length
            Layout.column: 0

            Shotcut.HoverTip {
                text: choices[0].help
            }
        }

        Shotcut.ComboBox {
            id: alphaCombo

            implicitWidth: 200
            model: choices[0].shown
            Layout.row: 4 + sliderList.length + switches.length + levels.length
            Layout.column: 1
            Layout.columnSpan: 3
            onActivated: filter.set(choices[0].property, choices[0].words[currentIndex])
        }

        Item {
            Layout.fillHeight: true
            Layout.row: 5 + sliderList.length + switches.length + levels.length
            Layout.column: 0
        }
    }

    Connections {
        function onChanged() {
            setControls();
        }

        function onInChanged() {
            updateSimpleKeyframes();
        }

        function onOutChanged() {
            updateSimpleKeyframes();
        }

        function onAnimateInChanged() {
            updateSimpleKeyframes();
        }

        function onAnimateOutChanged() {
            updateSimpleKeyframes();
        }

        function onPropertyChanged(name) {
            setControls();
        }

        target: filter
    }

    Connections {
        function onPositionChanged() {
            setControls();
        }

        target: producer
    }
}
