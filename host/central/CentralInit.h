// kelvaro-host central-init: creates or upgrades the centre's schema and
// makes the roles of the properties named.
#pragma once

namespace kelvaro::host::central {

// argv[0] is "central-init".  Exit status 0 done, 1 the centre refused or
// could not be reached, 2 a bad command line.
int RunCentralInit(int argc, char** argv);

}  // namespace kelvaro::host::central
