// SPDX-License-Identifier: MIT
// The controls of the vornel filter in Shotcut's Filters panel: the presets, the eight
// coefficients (keyframeable), the switches and the alpha. The plug-in keeps each instance's
// frame history, so the filter runs in one slice (threads 1): MLT would otherwise cut each
// frame into slices, each filtered by an instance of its own.
import QtQuick 2.12
import QtQuick.Controls 2.12
import QtQuick.Layouts 1.12
import Shotcut.Controls 1.0 as Shotcut

Shotcut.KeyframableFilter {
    id: root

    // The plug-in's parameters by index, as the parameter table gives them; a test checks
    // each line against the table and the project's presets.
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
        {"property": "11", "label": "Warm start", "value": 1, "help": "start from the first frame as if it had always been there; off gives four black frames and a fade from black"}
    ]
    readonly property var choices: [
        {"property": "12", "label": "Alpha", "value": 0, "words": ["keep", "filter"], "shown": ["Keep the input's alpha", "Filter the alpha too"], "help": "keep: the input's alpha; filter: the alpha through the same filter as the colours"}
    ]
    // The project's presets, in the coefficients' order a0..a3, b0..b3.
    readonly property var presets: [
        {"name": "identity", "values": [1, 0, 0, 0, 1, 0, 0, 0]},
        {"name": "trails", "values": [0.25, 0, 0, 0, 1, -0.75, 0, 0]},
        {"name": "longtrails", "values": [0.1, 0, 0, 0, 1, -0.9, 0, 0]},
        {"name": "smooth", "values": [0.25, 0.25, 0.25, 0.25, 1, 0, 0, 0]},
        {"name": "echo", "values": [0.6, 0, 0, 0.4, 1, 0, 0, 0]},
        {"name": "motion", "values": [4, -4, 0, 0, 1, 0, 0, 0]}
    ]
    // What a preset holds. MLT writes a preset whose names are all numbers as a YAML list and
    // reads it back numbered from 0, so the list holds threads too.
    readonly property var allParameters: numbers.concat(switches, choices).map(function (p) {
        return p.property;
    }).concat(['threads'])

    // Values for the first numbers, the coefficients a0..b3.
    function setNumbers(values) {
        for (var i = 0; i < values.length; i++)
            filter.set(numbers[i].property, values[i]);
    }

    function setDefaults() {
        setNumbers(numbers.map(function (p) {
            return p.value;
        }));
        for (var i = 0; i < switches.length; i++)
            filter.set(switches[i].property, switches[i].value);
        for (var j = 0; j < choices.length; j++)
            filter.set(choices[j].property, choices[j].words[choices[j].value]);
    }

    function setControls() {
        var position = getPosition();
        blockUpdate = true;
        for (var i = 0; i < numbers.length; i++) {
            sliders.itemAt(i).value = filter.getDouble(numbers[i].property, position);
            keyframeButtons.itemAt(i).checked = filter.animateIn <= 0 && filter.animateOut <= 0 && filter.keyframeCount(numbers[i].property) > 0;
        }
        for (var j = 0; j < switches.length; j++)
            switchBoxes.itemAt(j).checked = filter.get(switches[j].property) === '' ? switches[j].value === 1 : filter.getDouble(switches[j].property) !== 0;
        var alpha = choices[0].words.indexOf(filter.get(choices[0].property));
        alphaCombo.currentIndex = alpha < 0 ? choices[0].value : alpha;
        blockUpdate = false;
        enableControls(isSimpleKeyframesActive());
    }

    function enableControls(enabled) {
        for (var i = 0; i < numbers.length; i++)
            sliders.itemAt(i).enabled = enabled;
    }

    function updateSimpleKeyframes() {
        setControls();
        for (var i = 0; i < numbers.length; i++)
            updateFilter(numbers[i].property, sliders.itemAt(i).value, keyframeButtons.itemAt(i), null);
    }

    keyframableParameters: numbers.map(function (p) {
        return p.property;
    })
    startValues: numbers.map(function (p) {
        return p.value;
    })
    middleValues: numbers.map(function (p) {
        return p.value;
    })
    endValues: numbers.map(function (p) {
        return p.value;
    })
    width: 400
    height: 380
    Component.onCompleted: {
        // One slice, also for a filter that a project brings with another threads value.
        if (filter.isNew || filter.get('threads') !== '1')
            filter.set('threads', 1);
        if (filter.isNew) {
            for (var i = 0; i < presets.length; i++) {
                setDefaults();
                setNumbers(presets[i].values);
                filter.savePreset(allParameters, presets[i].name);
            }
            setDefaults();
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

        Repeater {
            model: numbers.length

            Label {
                text: numbers[index].label
                Layout.alignment: Qt.AlignRight
                Layout.row: 1 + index
                Layout.column: 0

                Shotcut.HoverTip {
                    text: numbers[index].help
                }
            }
        }

        Repeater {
            id: sliders

            model: numbers.length

            Shotcut.SliderSpinner {
                minimumValue: numbers[index].minimum
                maximumValue: numbers[index].maximum
                stepSize: numbers[index].step
                decimals: 4
                Layout.fillWidth: true
                Layout.row: 1 + index
                Layout.column: 1
                onValueChanged: updateFilter(numbers[index].property, value, keyframeButtons.itemAt(index), getPosition())
            }
        }

        Repeater {
            model: numbers.length

            Shotcut.UndoButton {
                Layout.row: 1 + index
                Layout.column: 2
                onClicked: sliders.itemAt(index).value = numbers[index].value
            }
        }

        Repeater {
            id: keyframeButtons

            model: numbers.length

            Shotcut.KeyframesButton {
                Layout.row: 1 + index
                Layout.column: 3
                onToggled: {
                    enableControls(true);
                    toggleKeyframes(checked, numbers[index].property, sliders.itemAt(index).value);
                }
            }
        }

        Repeater {
            id: switchBoxes

            model: switches.length

            CheckBox {
                text: switches[index].label
                Layout.row: 1 + numbers.length + index
                Layout.column: 1
                Layout.columnSpan: 3
                onClicked: filter.set(switches[index].property, checked ? 1 : 0)

                Shotcut.HoverTip {
                    text: switches[index].help
                }
            }
        }

        Label {
            text: choices[0].label
            Layout.alignment: Qt.AlignRight
            Layout.row: 1 + numbers.length + switches.length
            Layout.column: 0

            Shotcut.HoverTip {
                text: choices[0].help
            }
        }

        Shotcut.ComboBox {
            id: alphaCombo

            implicitWidth: 200
            model: choices[0].shown
            Layout.row: 1 + numbers.length + switches.length
            Layout.column: 1
            Layout.columnSpan: 3
            onActivated: filter.set(choices[0].property, choices[0].words[currentIndex])
        }

        Item {
            Layout.fillHeight: true
            Layout.row: 2 + numbers.length + switches.length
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
