// Headers a host commonly includes before ours: X11 (whose macros such as
// None, Bool, Status and True take common words), SDL2 with its window-system
// header, FFmpeg and the POSIX socket headers.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
