/* The same record write as dbstress, done the plainest way, as a yardstick
 * for its CPU per write: WORKERS threads, started PAUSE_MS apart, each of
 * which for SECONDS sleeps SLEEP_MS and then upserts its document (the same
 * filter and update document, an 18000-byte payload) through one libmongoc
 * client pool, logging one line per write on standard error as dbstress
 * does (LOG 0: no line). Prints the writes and failures on standard output
 * at the end.
 *
 *   min_upsert URI WORKERS PAUSE_MS SLEEP_MS SECONDS [LOG]
 *
 * Built by bench/cpu_per_write.py (cc, pkg-config libmongoc-1.0).
 */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mongoc/mongoc.h>

static mongoc_client_pool_t* pool;
static long sleep_ms, seconds;
static int log_lines = 1;
static struct timespec end_at;
static atomic_long writes, failures;

static void sleep_millis(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

static int before_end(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec < end_at.tv_sec ||
         (now.tv_sec == end_at.tv_sec && now.tv_nsec < end_at.tv_nsec);
}

static void log_write(int64_t id) {
  time_t t = time(NULL);
  struct tm tm;
  localtime_r(&t, &tm);
  char line[96];
  int n = snprintf(line, sizeof line, "%04d/%02d/%02d %02d:%02d:%02d [DBSet] instance: %lld\n",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   (long long)id);
  if (write(STDERR_FILENO, line, (size_t)n) < 0) {
  }
}

static void* worker(void* arg) {
  const int64_t id = (int64_t)(intptr_t)arg;
  uint8_t* payload = malloc(18000);
  memset(payload, 'a', 18000);
  while (before_end()) {
    sleep_millis(sleep_ms);
    if (!before_end()) break;
    if (log_lines) log_write(id);
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t ms = (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;

    bson_t update, set, on_insert;
    bson_init(&update);
    bson_append_document_begin(&update, "$set", 4, &set);
    bson_append_int64(&set, "_id", 3, id);
    bson_append_binary(&set, "data", 4, BSON_SUBTYPE_BINARY, payload, 18000);
    bson_append_date_time(&set, "update_time", 11, ms);
    bson_append_document_end(&update, &set);
    bson_append_document_begin(&update, "$setOnInsert", 12, &on_insert);
    bson_append_date_time(&on_insert, "insert_time", 11, ms);
    bson_append_document_end(&update, &on_insert);
    bson_t filter = BSON_INITIALIZER;
    bson_append_int64(&filter, "_id", 3, id);
    bson_t opts = BSON_INITIALIZER;
    bson_append_bool(&opts, "upsert", 6, true);

    mongoc_client_t* client = mongoc_client_pool_pop(pool);
    mongoc_collection_t* coll = mongoc_client_get_collection(client, "stress", "stress_table_test");
    bson_error_t err;
    bson_t reply;
    if (mongoc_collection_update_one(coll, &filter, &update, &opts, &reply, &err))
      atomic_fetch_add(&writes, 1);
    else
      atomic_fetch_add(&failures, 1);
    bson_destroy(&reply);
    mongoc_collection_destroy(coll);
    mongoc_client_pool_push(pool, client);
    bson_destroy(&opts);
    bson_destroy(&filter);
    bson_destroy(&update);
  }
  free(payload);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    fprintf(stderr, "usage: min_upsert URI WORKERS PAUSE_MS SLEEP_MS SECONDS [LOG]\n");
    return 64;
  }
  const long workers = atol(argv[2]), pause_ms = atol(argv[3]);
  sleep_ms = atol(argv[4]);
  seconds = atol(argv[5]);
  if (argc == 7) log_lines = atoi(argv[6]);
  mongoc_init();
  mongoc_uri_t* uri = mongoc_uri_new(argv[1]);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, 1 << 30);
  pool = mongoc_client_pool_new(uri);
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  clock_gettime(CLOCK_MONOTONIC, &end_at);
  end_at.tv_sec += seconds;

  pthread_t* threads = calloc((size_t)workers, sizeof *threads);
  for (long i = 0; i < workers; ++i) {
    pthread_create(&threads[i], NULL, worker, (void*)(intptr_t)i);
    sleep_millis(pause_ms);
  }
  for (long i = 0; i < workers; ++i) pthread_join(threads[i], NULL);
  printf("writes %ld failures %ld\n", atomic_load(&writes), atomic_load(&failures));
  mongoc_client_pool_destroy(pool);
  mongoc_uri_destroy(uri);
  mongoc_cleanup();
  return 0;
}
