/* The floor of a headless normal run: only its file work, in plain C.
 *
 * Reads the six configuration lines, checks the data file, deletes the old
 * menu, reads the local time, reads one record by its position and writes
 * a menu of the same size as the program's (header, thought lines, trailer,
 * centred) to QUIPWELL.MNU. No console, no error report beyond the exit
 * status. The benchmark times it beside quipwell, so that the cost of the
 * program's own start-up and structure can be told from the cost of the
 * work that any implementation has to do.
 */
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static char menu[4096];
static size_t menu_length;

static void centre(const char *text, size_t length) {
  int pad = (80 - (int)length) / 2 - 1;
  if (pad < 0) pad = 0;
  if (menu_length + (size_t)pad + length + 2 > sizeof menu) return;
  memset(menu + menu_length, ' ', (size_t)pad);
  menu_length += (size_t)pad;
  memcpy(menu + menu_length, text, length);
  menu_length += length;
  menu[menu_length++] = '\r';
  menu[menu_length++] = '\n';
}

int main(void) {
  char config[4096];
  int fd = open("QUIPWELL.CFG", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  ssize_t config_length = read(fd, config, sizeof config);
  close(fd);
  if (config_length <= 0) return 1;

  struct stat st;
  fd = open("QUIPWELL.DAT", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < 630) return 1;
  unlink("QUIPWELL.MNU");
  int out = open("QUIPWELL.MNU", O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (out < 0) return 1;

  struct timespec now;
  struct tm local;
  clock_gettime(CLOCK_REALTIME, &now);
  localtime_r(&now.tv_sec, &local);
  long count = (long)(st.st_size / 630);
  long pick = (local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec) % count;

  char record[630];
  if (pread(fd, record, sizeof record, (off_t)pick * 630) != (ssize_t)sizeof record) return 1;

  /* The first lines of the configuration, the record's nine lines, the
   * trailer. */
  const char *line = config;
  const char *end = config + config_length;
  for (int i = 0; i < 4 && line < end; ++i) {
    const char *stop = memchr(line, '\r', (size_t)(end - line));
    if (stop == NULL) stop = end;
    centre(line, (size_t)(stop - line));
    centre("", 0);
    line = stop + 2;
  }
  for (int k = 0; k < 9; ++k) {
    const char *text = record + 70 * k;
    size_t length = 70;
    while (length > 0 && text[length - 1] == ' ') --length;
    if (length > 0) centre(text, length);
  }
  centre("\x03" "2Trailer line one", 19);
  centre("\x03" "2Trailer line two", 19);
  if (write(out, menu, menu_length) != (ssize_t)menu_length) return 1;
  close(out);
  close(fd);
  return 0;
}
