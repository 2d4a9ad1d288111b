/* The public headers as an older C compiler reads them (MSVC's C mode
 * without /std:c11 is about C90): they must compile as strict C90, with
 * their layout checks, and declare what a host uses. */
#include "kelvaro/kelvaro.h"

size_t kelvaro_c90_context_size(void);

size_t kelvaro_c90_context_size(void) {
  KelvaroRunFn run = 0;
  HostString text;
  (void)run;
  text.text = 0;
  (void)text;
  return sizeof(HostContext);
}
