// The link to the SMTP relay: finding its name, connecting, reading the
// greeting, sending commands, reading replies, and QUIT.
#pragma once

// Where the relay's name is read when MAILSERVER is not set.
inline constexpr const char *kServerFile = "/usr/local/public/lib/nn/server";

// Socket of the link; -1 while there is none.
extern int sockt;

const char *getserverbyfile(const char *file);
int server_init(const char *host);
int handle_server_response(int code, const char *host);
void put_server(const char *command);
int get_server(char *line, int size);
void close_server();
