import QtQuick

// The statistics page.
Item {
    id: page
}
