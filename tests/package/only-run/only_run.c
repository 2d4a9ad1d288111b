/* A host program that calls Run and no other function of KelvaroXml, so
 * that a linker dropping unused libraries (--as-needed) leaves the class
 * library out of its own dependencies: the driver module must then find
 * it by itself, from whatever prefix the installation sits in.  It asks
 * Run to stop before the first pass and exits with Run's result. */
#include <kelvaro/kelvaro.h>
#include <stdio.h>

static int NoCredential(void* hostHandle, char* buffer, int size) {
  (void)hostHandle;
  if (size > 0) buffer[0] = '\0';
  return 0;
}

static int StopAtOnce(void* hostHandle) {
  (void)hostHandle;
  return 1;
}

/* Only a trace file that cannot be written would be reported here. */
static int IgnoreEvent(void* hostHandle, const DateTime* when, const char* text) {
  (void)hostHandle, (void)when, (void)text;
  return 0;
}

int main(void) {
  HostContext context = {0};
  context.GetUserName = NoCredential;
  context.GetPassword = NoCredential;
  context.StopRequested = StopAtOnce;
  context.LogEvent = IgnoreEvent;
  context.interfaceName = "OnlyRun";
  context.interfaceNumber = 1;
  int result = Run(&context);
  printf("Run returned %d\n", result);
  return result;
}
