#pragma once
// The commented settings template that `config init` writes and the package installs as
// /etc/pallaston/pallaston.ini (examples/pallaston.ini).

const char* SettingsTemplate();
