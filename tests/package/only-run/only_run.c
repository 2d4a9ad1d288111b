/* A host program that calls Run and no other function of KelvaroXml, so
 * that a linker dropping unused libraries (--as-needed) leaves the class
 * library out of its own dependencies: the driver module must then find
 * it by itself, from whatever prefix the installation sits in.  It asks
 * Run to stop before the first pass and exits with Run's result. */
#include <kelvaro/kelvaro.h>
#include <stdio.h>
#include <string.h>

static int NoCredential(void* hostHandle, char* buffer, int size) {
  (void)hostHandle;
  if (size > 0) buffer[0] = '\0';
  return 0;
}

static int StopAtOnce(void* hostHandle) {
  (void)hostHandle;
  return 1;
}

static int LogEvent(void* hostHandle, const DateTime* when, const char* text) {
  (void)hostHandle;
  (void)when;
  printf("event: %s\n", text);
  return 0;
}

int main(void) {
  HostContext context;
  memset(&context, 0, sizeof context);
  context.GetUserName = NoCredential;
  context.GetPassword = NoCredential;
  context.StopRequested = StopAtOnce;
  context.LogEvent = LogEvent;
  context.interfaceName = "OnlyRun";
  context.interfaceNumber = 1;
  int result = Run(&context);
  printf("Run returned %d\n", result);
  return result;
}
