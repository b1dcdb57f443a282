.pragma library

// The keys of the on-screen keyboard, row by row, left to right: what each
// shows and sends with the shift off and on, and its share of its row's free
// width. A key whose `sends` is null is the shift key: it toggles the shift
// and sends nothing. Everything the page shows or sends comes from here.

function fixed(label, sends, stretch) {
    return { label: label, labelShifted: label, sends: sends, sendsShifted: sends,
             stretch: stretch }
}

function letter(c) {
    const upper = c.toUpperCase()
    return { label: c, labelShifted: upper, sends: c, sendsShifted: upper, stretch: 1.0 }
}

const shiftKey = { label: "⇧", labelShifted: "⇧ ON", sends: null, sendsShifted: null,
                   stretch: 1.5 }

const rows = [
    "1234567890".split("").map(c => fixed(c, c, 1.0)),
    "qwertyuiop".split("").map(letter),
    "asdfghjkl".split("").map(letter),
    [shiftKey].concat("zxcvbnm".split("").map(letter), [fixed("⌫", "BackSpace", 1.5)]),
    [fixed("Tab", "Tab", 1.2), fixed("Ctrl", "Ctrl", 1.2), fixed("Alt", "Alt", 1.2),
     fixed(" ", "space", 4.0), fixed("Enter", "Return", 1.5)],
]

function label(key, shift) {
    return shift ? key.labelShifted : key.label
}
