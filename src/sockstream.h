// Byte, line and formatted I/O on a connected stream socket.
// This is the only code that moves bytes on the relay connection.
#pragma once

// One formatted write fits this buffer without allocation.
inline constexpr int kFormatSize = 4096;

int sockgetc(int sock);
char *sockgets(char *line, int size, int sock);
int sockputc(int c, int sock);
int sockputs(const char *text, int sock);
int sockprintf(int sock, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Output batching for the message text: after sockhold(sock), what the put
// operations write to sock is gathered and sent in large writes; sockflush
// sends the rest and ends the batching. Reading from sock flushes first, so
// a reply is never awaited with a command still held. The bytes on the wire
// are the same either way; a failed send is reported once, where it fails,
// and what is written after it is dropped.
void sockhold(int sock);
int sockflush(int sock);
