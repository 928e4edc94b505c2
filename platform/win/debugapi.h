// The debugger output.
#pragma once

// One message to syslog(3) at debug priority; a line feed that ends it is
// dropped. Nothing for null.
void OutputDebugStringA(const char* text);
