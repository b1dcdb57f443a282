// Pulls the static QML module "Vanter" into whatever links this object.
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(VanterPlugin)
