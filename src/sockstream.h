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
