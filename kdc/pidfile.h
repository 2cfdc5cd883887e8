// The pid file that ticketsrvd and regsrvd write after detaching.
#ifndef RIV5_KDC_PIDFILE_H
#define RIV5_KDC_PIDFILE_H

// Writes the process id and a newline to path (mode 0644); 0 or an errno value.
int write_pid_file(const char *path);

#endif  // RIV5_KDC_PIDFILE_H
