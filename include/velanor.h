/*
 * velanor.h -- the C interface of libvelanor, the Velanor Native SDK.
 *
 * An application describes its own work to the monitoring agent through these functions:
 * it configures the SDK, starts it, and then reports business transactions, exit calls,
 * errors, custom events and custom metrics. The library reports what it is told to the
 * controller in the background.
 *
 * General rules that hold for every function declared here:
 *
 *  - No function throws, aborts or blocks on the network. A failure is reported by the
 *    function's return value (as documented per function) and, at most, one line in the
 *    SDK log on the channel "Agent", of the form "<function>: <E_CODE>: <text>".
 *    Before vln_sdk_init has run (and again after vln_sdk_term) these lines are dropped.
 *  - Texts are NUL-terminated byte strings. The library copies every text it keeps; the
 *    caller may reuse its buffer as soon as the call returns. Names must be UTF-8.
 *  - Every handle and configuration pointer handed out stays owned by the library unless a
 *    function says otherwise. A null handle always means "none".
 */
#ifndef VELANOR_H
#define VELANOR_H

#include <stdint.h>

/* The version of the library this header declares: the release, which names the shared library
 * (libvelanor.so.MAJOR.MINOR.PATCH, binary compatible within one MAJOR), and the build number.
 * VLN_VERSION_STRING is the text the library writes into its log and reports to the controller,
 * "MAJOR.MINOR.PATCH-BUILD". The build takes the release from these lines. */
#define VLN_VERSION_MAJOR 21
#define VLN_VERSION_MINOR 7
#define VLN_VERSION_PATCH 4
#define VLN_VERSION_BUILD 283
#define VLN_VERSION_TEXT_(major, minor, patch, build) #major "." #minor "." #patch "-" #build
#define VLN_VERSION_TEXT(major, minor, patch, build) VLN_VERSION_TEXT_(major, minor, patch, build)
#define VLN_VERSION_STRING VLN_VERSION_TEXT(VLN_VERSION_MAJOR, VLN_VERSION_MINOR, VLN_VERSION_PATCH, VLN_VERSION_BUILD)

#ifdef __cplusplus
extern "C" {
#endif

/* Enumerations cross the interface as 32-bit integers. C++ callers see them with that fixed
 * width so that any integer value, including one outside the listed enumerators, is valid. */
#ifdef __cplusplus
#define VLN_ENUM(name) enum name : int32_t
#else
#define VLN_ENUM(name) enum name
#endif

/* Longest texts the library keeps, in bytes without the terminating NUL. A call with a longer
 * text fails as with an invalid argument: its failure value and one error line, which does not
 * quote the text. Real texts stay far below these. */
#define VLN_MAX_METRIC_PATH_BYTES 1024 /* custom metric paths */
#define VLN_MAX_EVENT_TEXT_BYTES                                                             \
    16384                                   /* custom event sub types, summaries, detail and \
                                             * property names and values */
#define VLN_MAX_BACKEND_NAME_BYTES 1024     /* backend types and names */
#define VLN_MAX_BACKEND_PROPERTY_BYTES 4096 /* backend identifying property names and values */
/* Most backends declared at once (vln_sdk_term forgets them); later declarations fail. */
#define VLN_MAX_DECLARED_BACKENDS 5000

/* ------------------------------------------------------------------------------------------
 * Configuration structures
 *
 * Their layout is private to the library: the application holds only pointers and changes
 * fields through the setters below. There are no getters.
 * ---------------------------------------------------------------------------------------- */

/* The SDK configuration. There is exactly one, owned by the library: see vln_config_init. */
typedef struct vln_config vln_config;

/* The controller settings inside a vln_config or a vln_context_config. */
typedef struct vln_controller_config vln_controller_config;

/* The log file settings inside a vln_config. */
typedef struct vln_logging_config vln_logging_config;

/* The configuration of one named application context: see vln_context_config_init. */
typedef struct vln_context_config vln_context_config;

/* ------------------------------------------------------------------------------------------
 * Enumerations
 * ---------------------------------------------------------------------------------------- */

/* Lowest severity written to the SDK log files. */
typedef VLN_ENUM(vln_config_log_level){VLN_LOG_LEVEL_TRACE = 0, VLN_LOG_LEVEL_DEBUG = 1,
                                       VLN_LOG_LEVEL_INFO = 2,  VLN_LOG_LEVEL_WARN = 3,
                                       VLN_LOG_LEVEL_ERROR = 4, VLN_LOG_LEVEL_FATAL = 5} vln_config_log_level;

/* Severity of an error added to a business transaction or an exit call. */
typedef VLN_ENUM(vln_error_level){VLN_LEVEL_NOTICE = 0, VLN_LEVEL_WARNING = 1, VLN_LEVEL_ERROR = 2} vln_error_level;

/* Severity of a custom event. */
typedef VLN_ENUM(vln_event_severity){VLN_EVENT_SEVERITY_INFO = 0, VLN_EVENT_SEVERITY_WARNING = 1,
                                     VLN_EVENT_SEVERITY_ERROR = 2} vln_event_severity;

/* How a custom metric's values are combined over time within one reporting minute. */
typedef VLN_ENUM(vln_time_rollup_type){VLN_TIME_ROLLUP_TYPE_AVERAGE = 1, VLN_TIME_ROLLUP_TYPE_SUM = 2,
                                       VLN_TIME_ROLLUP_TYPE_CURRENT = 3} vln_time_rollup_type;

/* How a custom metric's values are combined across the nodes of a tier. */
typedef VLN_ENUM(vln_cluster_rollup_type){VLN_CLUSTER_ROLLUP_TYPE_INDIVIDUAL = 1,
                                          VLN_CLUSTER_ROLLUP_TYPE_COLLECTIVE = 2} vln_cluster_rollup_type;

/* How the controller treats a minute in which a custom metric got no value. */
typedef VLN_ENUM(vln_hole_handling_type){VLN_HOLE_HANDLING_TYPE_RATE_COUNTER = 1,
                                         VLN_HOLE_HANDLING_TYPE_REGULAR_COUNTER = 2} vln_hole_handling_type;

/* Kind of a call-graph frame. The value is passed to the agent unchanged; native code
 * normally uses VLN_FRAME_TYPE_CPP. */
typedef VLN_ENUM(vln_frame_type){VLN_FRAME_TYPE_UNDEFINED = 0, VLN_FRAME_TYPE_CPP = 1} vln_frame_type;

/* ------------------------------------------------------------------------------------------
 * Handles
 *
 * Opaque addresses of library objects. A handle is valid from the call that returns it until
 * the matching end call; the application never frees one.
 * ---------------------------------------------------------------------------------------- */

/* A running business transaction. */
typedef void* vln_bt_handle;

/* A running exit call of a business transaction. */
typedef void* vln_exitcall_handle;

/* A custom event being built. */
typedef void* vln_event_handle;

/* An open call-graph frame of a business transaction. */
typedef void* vln_frame_handle;

/* ------------------------------------------------------------------------------------------
 * The SDK configuration
 *
 * Fill the configuration from one thread before vln_sdk_init. Every setter ignores a null
 * configuration pointer and, for texts, a null or empty text (so no setter can clear a text;
 * only vln_config_init can). Setters have no result. Changing the configuration after
 * vln_sdk_init has no effect on agents that already run.
 * ---------------------------------------------------------------------------------------- */

/*
 * Resets the library's single configuration to its defaults and returns it.
 * Every call returns the same pointer and discards every value set before.
 * Defaults: no names, no controller (port 0 means 443 with SSL, else 80), analytics endpoint
 * "localhost":9090 switched off, log level INFO, log directory "/tmp/vln", 10 log files of
 * 5242880 bytes each, at most 100 agent events per time window, no init wait, no final flush.
 * Ownership: the library owns the configuration; never free it.
 * Returns: never null.
 */
vln_config* vln_config_init(void);

/*
 * Application, tier and node name of the default agent, and the JSON text of the
 * sensitive-data filters. A text that is not well-formed UTF-8 is refused: the field keeps its
 * value and the SDK log gets "<setter>: E_INVALID_ARG: \"<text>\" is not a valid UTF8 encoded
 * string" (visible only once vln_sdk_init has run).
 */
void vln_config_set_app_name(vln_config* cfg, const char* app);
void vln_config_set_tier_name(vln_config* cfg, const char* tier);
void vln_config_set_node_name(vln_config* cfg, const char* node);
void vln_config_set_sensitive_data_filters(vln_config* cfg, const char* filters);

/* Most agent events kept per time window. */
void vln_config_set_max_events_per_timewindow(vln_config* cfg, uint64_t max_events);

/*
 * Connection to the controller. Host, account and access key are required by vln_sdk_init.
 * A port of 0 means 443 when SSL is on, else 80. Flags are on for any non-zero value.
 * When the proxy password is empty, the first line of the password file is used instead.
 * Certificate file and directory name the trusted certificates for HTTPS.
 */
void vln_config_set_controller_host(vln_config* cfg, const char* host);
void vln_config_set_controller_port(vln_config* cfg, uint16_t port);
void vln_config_set_controller_account(vln_config* cfg, const char* account);
void vln_config_set_controller_access_key(vln_config* cfg, const char* key);
void vln_config_set_controller_use_ssl(vln_config* cfg, int ssl);
void vln_config_set_controller_http_proxy_host(vln_config* cfg, const char* host);
void vln_config_set_controller_http_proxy_port(vln_config* cfg, uint16_t port);
void vln_config_set_controller_http_proxy_username(vln_config* cfg, const char* user);
void vln_config_set_controller_http_proxy_password(vln_config* cfg, const char* pwd);
void vln_config_set_controller_http_proxy_password_file(vln_config* cfg, const char* file);
void vln_config_set_controller_certificate_file(vln_config* cfg, const char* file);
void vln_config_set_controller_certificate_dir(vln_config* cfg, const char* dir);

/* The analytics endpoint. Flags are on for any non-zero value. */
void vln_config_set_analytics_host(vln_config* cfg, const char* host);
void vln_config_set_analytics_port(vln_config* cfg, uint16_t port);
void vln_config_set_analytics_use_ssl(vln_config* cfg, uint16_t ssl);
void vln_config_set_analytics_enabled(vln_config* cfg, uint16_t enabled);

/*
 * The SDK log files. A level outside TRACE..FATAL is stored but replaced by INFO when the SDK
 * starts. The directory "__console__" writes to standard error instead of files, through one
 * thread the process keeps from its first such init on, whatever the number of init and term
 * cycles; vln_sdk_term waits up to 500 ms for the lines handed to it, and not at all while that
 * thread is still in the write an earlier term gave up on (a reader of standard error that
 * stalls). A line the log cannot take (more than 1 MB of lines waiting for standard error, more
 * than 8 MB for the files) or that a write refuses (a full disk, an I/O error) is dropped whole
 * and counted, never joined to another line: "Dropped <n> log lines that came too fast or that a
 * write refused" follows a later line written, or ends the file at term. A full disk's file takes
 * lines again once it has room; a file at the process's size limit (RLIMIT_FSIZE) is left for the
 * next. Processes that log into one directory with one configuration (a host and the child it
 * forks, prefork workers) share its files, one process writing at a time: no process loses or
 * joins another's lines, and every file keeps to the maximum file size. The files kept beyond the
 * ones processes still write are the newest (by last write) within the maximum number of files
 * and the maximum number times the maximum file size in bytes, whichever way the processes that
 * wrote the others ended (term, exit, _exit, killed): a file any process still writes is never
 * deleted. An entry named like a log file that is no regular file (a FIFO, a directory, a socket, a
 * symbolic link) is never opened nor deleted: the next number is taken. A directory that refuses
 * deletes keeps its files, and a line in the log says so once. The library's writes never
 * raise SIGPIPE or SIGXFSZ in the host (a standard error whose reader went away, the size limit):
 * the write fails and its line is counted; the host's signal dispositions are left as it set them.
 */
void vln_config_set_logging_min_level(vln_config* cfg, vln_config_log_level level);
void vln_config_set_logging_log_dir(vln_config* cfg, const char* dir);
void vln_config_set_logging_max_num_files(vln_config* cfg, uint32_t num_files);
void vln_config_set_logging_max_file_size_bytes(vln_config* cfg, uint32_t size);

/*
 * Non-zero: when an agent stops, its uploads run a last time and pending requests are awaited.
 * Each last upload runs when it would have run next, so that the last minute is reported whole:
 * vln_sdk_term (and the term the library runs at process exit) then waits up to about a minute,
 * plus the network's time-out for the last exchanges when the controller does not answer.
 */
void vln_config_set_flush_metrics_on_shutdown(vln_config* cfg, int enable);

/*
 * How long vln_sdk_init waits for the agents' first contact with the controller:
 * 0 not at all, a negative value without limit, a positive value at most that many ms.
 */
void vln_config_set_init_timeout_ms(vln_config* cfg, int32_t ms);

/*
 * Report agents created from now on as agents of another SDK kind. Call before vln_sdk_init;
 * agents that already run keep their type.
 */
void vln_config_set_golang(void);
void vln_config_set_wmb(void);

/*
 * Fills the configuration from environment variables named <prefix>_<KEY>; a null or empty
 * prefix means "VLN_SDK". Keys: APP_NAME, TIER_NAME, NODE_NAME, CONTROLLER_HOST,
 * CONTROLLER_PORT, CONTROLLER_ACCOUNT, CONTROLLER_ACCESS_KEY, CONTROLLER_USE_SSL,
 * CONTROLLER_HTTP_PROXY_HOST, CONTROLLER_HTTP_PROXY_PORT, CONTROLLER_HTTP_PROXY_USERNAME,
 * CONTROLLER_HTTP_PROXY_PASSWORD, CONTROLLER_HTTP_PROXY_PASSWORD_FILE,
 * CONTROLLER_CERTIFICATE_FILE, CONTROLLER_CERTIFICATE_DIR, INIT_TIMEOUT_MS,
 * FLUSH_METRICS_ON_SHUTDOWN, ANALYTICS_HOST, ANALYTICS_PORT, ANALYTICS_USE_SSL,
 * ANALYTICS_ENABLED, LOGGING_LOG_DIR, LOGGING_LEVEL, LOGGING_MAX_NUM_FILES,
 * LOGGING_MAX_FILE_SIZE_BYTES.
 * An unset variable leaves its field unchanged. A set text variable is copied even when
 * empty, except the three names, which go through their setters (empty ignored, UTF-8
 * checked). Booleans are off when empty or "off", "false" or "f" in any case, else on.
 * Integers are read as signed 32-bit decimals (leading blanks and a sign allowed, trailing
 * characters ignored); a value without leading digits or out of range is ignored. The level
 * is a name from TRACE to FATAL in any case.
 * Does nothing when cfg is null or did not come from vln_config_init.
 */
void vln_config_getenv(vln_config* cfg, const char* prefix);

/* ------------------------------------------------------------------------------------------
 * Application contexts
 * ---------------------------------------------------------------------------------------- */

/*
 * Creates the configuration of a named application context, to be filled with the
 * vln_context_config_set_* setters and passed to vln_sdk_add_app_context.
 * Ownership: the caller owns the result until it passes it to vln_sdk_add_app_context, which
 * frees it in every case; there is no other release function.
 * Returns: null when the name is null or empty (logged) or an application context of that
 * name already has an agent.
 */
vln_context_config* vln_context_config_init(const char* name);

/*
 * Names of the context's agent; empty application or tier names are taken from the default
 * agent's. UTF-8 checked like vln_config_set_app_name. Null pointers and empty texts are
 * ignored.
 */
void vln_context_config_set_app_name(vln_context_config* context_cfg, const char* app);
void vln_context_config_set_tier_name(vln_context_config* context_cfg, const char* tier);
void vln_context_config_set_node_name(vln_context_config* context_cfg, const char* node);

/*
 * The context's own controller; the first of these calls that is not ignored gives the
 * context controller settings of its own (then host, account and access key are required).
 * Without them the context uses the controller of vln_config. Null pointers and empty texts
 * are ignored.
 */
void vln_context_config_set_controller_host(vln_context_config* context_cfg, const char* host);
void vln_context_config_set_controller_port(vln_context_config* context_cfg, uint16_t port);
void vln_context_config_set_controller_account(vln_context_config* context_cfg, const char* account);
void vln_context_config_set_controller_access_key(vln_context_config* context_cfg, const char* key);
void vln_context_config_set_controller_use_ssl(vln_context_config* context_cfg, int ssl);
void vln_context_config_set_controller_http_proxy_host(vln_context_config* context_cfg, const char* host);
void vln_context_config_set_controller_http_proxy_port(vln_context_config* context_cfg, uint16_t port);
void vln_context_config_set_controller_http_proxy_username(vln_context_config* context_cfg, const char* user);
void vln_context_config_set_controller_http_proxy_password(vln_context_config* context_cfg, const char* pwd);
void vln_context_config_set_controller_http_proxy_password_file(vln_context_config* context_cfg, const char* file);
void vln_context_config_set_controller_certificate_file(vln_context_config* context_cfg, const char* file);
void vln_context_config_set_controller_certificate_dir(vln_context_config* context_cfg, const char* dir);

/* ------------------------------------------------------------------------------------------
 * Life cycle
 *
 * Call vln_sdk_init and vln_sdk_term while no other thread is inside the library.
 *
 * dlclose: the library stays loaded once loaded (linked with -z nodelete), so a host may dlclose
 * it, with or without vln_sdk_term first, and exit normally; an SDK not termed goes on until the
 * process exits. A later dlopen returns the same library, and vln_sdk_init starts it again.
 *
 * fork: the parent goes on as if nothing happened, also when its threads were inside the
 * library at the fork. In the child the inherited SDK is over, as if vln_sdk_term had run,
 * without touching anything of the parent's threads (its agents, their exchanges and uploads,
 * its SDK log files' writer): exit, _exit and vln_sdk_term end at once, and every call is
 * refused as before vln_sdk_init (its failure value; its log line dropped) until the child
 * calls vln_sdk_init, which starts agents, threads, exchanges and an SDK log of the child's
 * own, as in a new process. Handles and backends of the parent are not valid in the child.
 * A fork waits only for the threads that are handing a line to the SDK log, registering or
 * removing a log sink, making their first log record or setting a name lookup up at that
 * instant to finish it (microseconds of their own processor time), 2 s at most; never for the
 * network, a name lookup, a lock of the library, a term or a write: the SDK log's lines,
 * standard error's too, are written by a thread of the log's own, and a line that comes while
 * 1 MB of them wait for a reader of standard error that stalls is dropped and counted. A thread
 * that starts such a step meanwhile sleeps until the fork returned.
 * The library looks its host names up itself (hosts file and DNS), holding no lock of the C
 * library's resolver, so a child never inherits a lookup half-done. The process's own
 * pthread_atfork handlers, registered once the library is loaded (before or after
 * vln_sdk_init), may call any function of the library, in prepare, parent and child: they run
 * while the fork waits for nothing, and in the child after the parent's SDK was set aside, so a
 * child handler may call vln_sdk_init. A fork from a signal handler completes, whatever the
 * thread it interrupted was doing, and whatever the others were doing in the library. A fork
 * gives up on a thread inside the SDK log that has not left it: at once when that thread is
 * stopped (SIGSTOP, a debugger), and after 2 s otherwise: one that waits for a thread that cannot
 * run until the fork returned (stopped, or interrupted by the signal handler that forks), or one
 * that the scheduler did not run for that long (a SCHED_IDLE thread beside busy ones). The child
 * of a fork that gave up, or whose own thread was interrupted inside the SDK log, may have
 * inherited the SDK log's locks held: every call in it returns as above, and its vln_sdk_init
 * starts its agents, threads and exchanges as in any child, but its SDK log stays off (no line is
 * written, no log file opened), as in the children it forks in turn. The C library's fork itself
 * waits for its allocator's locks: it does not return while another thread is stopped (by a
 * debugger, SIGSTOP) inside malloc or free, and a fork from a handler that interrupted its own
 * thread there never returns, whatever the library does. A child that returns from the handler
 * goes on with the interrupted call, which may wait for a thread the child does not have: end
 * such a child in the handler (_exit, exec).
 * The library takes no lock of the C++ runtime's pool for the atomic operations on shared
 * pointers, and the C library's time-zone lock (each SDK log line's time stamp takes it) and
 * Boost.Regex's cache mutex (each regular expression compiled takes it) only where a fork waits
 * until they are let go, so a child's vln_sdk_init and first log line wait for none that a
 * thread of the library held at the fork. Three locks of the runtimes below are not readied for
 * fork by the C library, nor can the library ready them when the host takes them: the time-zone
 * lock, which the host's own threads take in localtime_r, gmtime_r, mktime and the like,
 * Boost.Regex's, which a host that compiles expressions with the shared Boost.Regex takes, and,
 * once the process installed a global C++ locale other than the classic one
 * (std::locale::global), the C++ runtime's locale mutex, which every C++ stream made takes, the
 * library's too. A child
 * forked while another thread held one of them waits for it for ever at its first log line or in
 * vln_sdk_init: a process whose children call the library keeps its own threads from the first
 * around its forks, and leaves the global C++ locale alone. OpenSSL 3 readies none of its global
 * locks for fork either: every OpenSSL call of the library (its HTTP workers' connections and
 * handshakes, its trust reads, its GUIDs) runs where a fork waits until it returned, so a child
 * inherits none of them held by a thread of the library and its agent reports; a host whose own
 * threads use OpenSSL keeps them from it around its forks as above. A child's exit waits for the
 * library's threads 10 s at most, so it ends whatever a thread of its parent held at the fork.
 * ---------------------------------------------------------------------------------------- */

/*
 * Starts the SDK with the configuration from vln_config_init: opens the SDK log, creates the
 * default agent (when application, tier and node names are set) and the agents of the
 * application contexts added before, then waits as the init timeout says.
 * Calling it again without vln_sdk_term changes nothing and returns 0.
 * Returns: 0 on success (also when the wait timed out); -1 when cfg is null, did not come
 * from vln_config_init, lacks controller host, account or access key or an analytics host,
 * or the SDK could not start.
 */
int vln_sdk_init(const vln_config* cfg);

/*
 * Stops every agent and releases everything the SDK holds; handles become invalid.
 * vln_sdk_init may be called again afterwards. Registered to run at process exit by
 * vln_sdk_init. Without flush on shutdown it aborts the exchanges under way and returns within
 * 5 s, also while a read of a trust file never returns (a pipe nobody writes, a network file
 * system that hangs): that read is left to a thread of its own, which nothing waits for, not
 * even the process's exit, and its exchange fails with a line naming the file. The SDK log files
 * take the lines left within 1 s in all, however many agents and whatever another process holding
 * them does; the lines they cannot take are counted on standard error ("Velanor: Dropped <n> log
 * lines for <files> that the log could not write before it ended"), or, when standard error
 * cannot take that, in the "Dropped" line of the next init's log.
 */
void vln_sdk_term(void);

/*
 * Adds an agent for a named application context (before vln_sdk_init the agent is created
 * when the SDK starts).
 * Ownership: consumes a context_cfg made by vln_context_config_init; it is freed whatever the
 * result and must not be used again. A pointer that did not come from it is left untouched.
 * Returns: 0 when the agent was created or postponed; -1 when context_cfg is null or did not
 * come from vln_context_config_init, its name or node name is empty, or no agent could be
 * created (for example because the name already has one).
 */
int vln_sdk_add_app_context(vln_context_config* context_cfg);

/*
 * Stops and removes the agent of a named application context. An unknown or null name does
 * nothing.
 */
void vln_sdk_remove_app_context(const char* context);

/* ------------------------------------------------------------------------------------------
 * Backends
 *
 * A backend is something the application calls out to (an HTTP service, a database, a cache,
 * a queue, anything custom). Declare it, set its identifying properties, optionally turn off
 * the agent's resolution of it, then add it; exit calls name it when they begin. Backends are
 * shared by every application context and work before vln_sdk_init; vln_sdk_term forgets
 * them all. Once added, a backend's identity is frozen.
 * ---------------------------------------------------------------------------------------- */

/*
 * Declares a backend of the given type under a name unique in the process. The types "HTTP",
 * "DB", "CACHE", "RABBITMQ", "WEB_SERVICE", "JMS" and "WEBSPHERE_MQ" require one of their
 * identifying properties before they can be added; any other type is custom. Declaring an
 * existing name again changes nothing (a different type is refused). A null or empty type or
 * name declares nothing.
 */
void vln_backend_declare(const char* type, const char* unique_name);

/*
 * Sets (or, before the backend is added, replaces) one identifying property.
 * Returns: 0 on success, also when an added backend already holds exactly this value; -1 when
 * an argument is null or empty, no backend of that name is declared, or the backend is
 * already added and the value would change.
 */
int vln_backend_set_identifying_property(const char* backend, const char* key, const char* value);

/*
 * Turns off the agent's own resolution of the backend for every exit call to it.
 * Returns: 0 on success, also when an added backend already has resolution off; -1 when the
 * name is null or empty, no backend of that name is declared, or the backend is already added
 * with resolution on.
 */
int vln_backend_prevent_agent_resolution(const char* backend);

/*
 * Validates the backend and freezes its identity. A custom backend without properties gets
 * the property "NAME" set to its name. Adding an added backend again succeeds.
 * Returns: 0 on success; -1 when the name is null or empty, no backend of that name is
 * declared, or validation failed (set a required property and add it again).
 */
int vln_backend_add(const char* backend);

/* ------------------------------------------------------------------------------------------
 * Business transactions
 *
 * One unit of the application's own work (a request, a job), from begin to end. A handle is
 * valid from vln_bt_begin until its transaction has ended: at vln_bt_end, or, when exit calls
 * of it are still running then, at the end of the last of them. A transaction still running
 * five minutes after it began is dropped by the agent, and with it the handles of its exit
 * calls.
 * Every function ignores a null handle and refuses a handle that is no longer valid; they may
 * be called from any thread. Failures are logged (see the general rules above).
 * ---------------------------------------------------------------------------------------- */

/*
 * Begins a business transaction named `name` on the default agent. `correlation_header` is
 * the text that an upstream tier attached to the incoming request (see
 * vln_exitcall_get_correlation_header); null or empty when the transaction begins here.
 * Returns: the transaction's handle; null when there is no default agent, the name is null
 * or empty, the agent is not yet switched on by its controller, the header asks for no
 * transaction detection, or a text is not well-formed UTF-8.
 */
vln_bt_handle vln_bt_begin(const char* name, const char* correlation_header);

/*
 * The same on the agent of the named application context (see vln_sdk_add_app_context).
 * Returns: null also when the context name is null or empty or the context has no agent.
 */
vln_bt_handle vln_bt_begin_with_app_context(const char* context, const char* name, const char* correlation_header);

/*
 * Ends the transaction and forgets the GUIDs it was stored under. When exit calls of it are
 * still running, the transaction ends with the last of them, and its handle stays valid for
 * them until then; it takes no new exit calls.
 */
void vln_bt_end(vln_bt_handle bt);

/*
 * Adds an error to the transaction. A non-zero mark_bt_as_error also counts the whole
 * transaction as an error. A null or empty message is refused.
 */
void vln_bt_add_error(vln_bt_handle bt, vln_error_level level, const char* message, int mark_bt_as_error);

/* The URL the transaction served, for its snapshot. */
void vln_bt_set_url(vln_bt_handle bt, const char* url);

/* A key and value of the application's own, kept in the transaction's snapshot while one is
 * taken. */
void vln_bt_add_user_data(vln_bt_handle bt, const char* key, const char* value);

/*
 * Stores the handle under a GUID of the application's choice, so that another part of the
 * application can find it with vln_bt_get. A GUID holds one handle: storing under a GUID that
 * is taken (also by this same transaction) is refused and keeps the first. The GUIDs are
 * shared by all application contexts and forgotten when the transaction ends.
 */
void vln_bt_store(vln_bt_handle bt, const char* guid);

/*
 * Returns: the handle stored under the GUID; null when none is stored (also once its
 * transaction has ended) or the GUID is null or empty.
 */
vln_bt_handle vln_bt_get(const char* guid);

/* Returns: 1 while the transaction's snapshot is being taken, else 0. */
char vln_bt_is_snapshotting(vln_bt_handle bt);

/*
 * Asks for a snapshot of the transaction (frames, exit calls, user data).
 * Returns: 1 when the transaction is being snapshotted afterwards, else 0 (for example
 * because snapshots are off).
 */
int vln_bt_enable_snapshot(vln_bt_handle bt);

/* Replaces the transaction's measured duration, in milliseconds; a negative value is refused. */
void vln_bt_override_time_ms(vln_bt_handle bt, int64_t timeMS);

/*
 * Replaces the transaction's start, in milliseconds since the Unix epoch; 0 or a negative
 * value is refused.
 */
void vln_bt_override_start_time_ms(vln_bt_handle bt, int64_t timeMS);

/*
 * Opens a call-graph frame (a function of the application) inside the transaction's
 * snapshot. Frames nest: each frame opened before the previous one ended is its child. All
 * frames of one transaction come from the thread that opened its first frame. The class name
 * may be empty but not null; method and file name must not be empty.
 * Returns: the frame's handle, valid until vln_frame_end; null when the transaction is not
 * being snapshotted, the frame came from another thread, the graph is full, or an argument
 * is refused.
 */
vln_frame_handle vln_frame_begin(vln_bt_handle bt, vln_frame_type frame_type, const char* class_name,
                                 const char* method_name, const char* file, int line_number);

/* Closes a frame opened by vln_frame_begin; its time is the time since it was opened. */
void vln_frame_end(vln_bt_handle bt, vln_frame_handle frame);

/* ------------------------------------------------------------------------------------------
 * Exit calls
 *
 * An outgoing call that a business transaction makes to a declared backend (see Backends).
 * A handle is valid from vln_exitcall_begin until vln_exitcall_end, or until its transaction
 * is dropped. Every function ignores a null handle and refuses a handle that is no longer
 * valid; they may be called from any thread.
 * ---------------------------------------------------------------------------------------- */

/*
 * Begins an exit call of the transaction to the backend declared under that name (whether or
 * not it was added). The backend's identity is read now; later changes do not reach it.
 * Returns: the exit call's handle; null when the transaction handle is null, ended or
 * unknown, the backend name is null, empty or not declared, or the agent refused the call.
 */
vln_exitcall_handle vln_exitcall_begin(vln_bt_handle bt, const char* backend);

/*
 * Ends the exit call and forgets the GUIDs it was stored under. When its transaction was
 * ended before and this was its last exit call, the transaction ends now.
 */
void vln_exitcall_end(vln_exitcall_handle exit_call);

/*
 * Adds an error to the exit call; a non-zero mark_bt_as_error also counts it as an error of
 * the transaction. A null or empty message is refused.
 */
void vln_exitcall_add_error(vln_exitcall_handle exit_call, vln_error_level level, const char* message,
                            int mark_bt_as_error);

/*
 * Details of the exit call (for example the query it ran), shown in snapshots.
 * Returns: 0 when the details were passed to the agent; -1 when the handle is null, ended or
 * unknown, or the details are null, empty or not well-formed UTF-8.
 */
int vln_exitcall_set_details(vln_exitcall_handle exit_call, const char* details);

/*
 * The text the application attaches to its outgoing request, so that the tier called can
 * continue the transaction (vln_bt_begin there).
 * Ownership: the library owns the text; it stays valid until vln_exitcall_end. Copy it to
 * keep it longer.
 * Returns: never null; "notxdetect=true" on any failure and when correlation is off for this
 * exit call.
 */
const char* vln_exitcall_get_correlation_header(vln_exitcall_handle exit_call);

/*
 * Stores the handle under a GUID, as vln_bt_store does for transactions: one handle per GUID,
 * a taken GUID is refused. Exit calls have their own GUIDs, separate from transactions'.
 */
void vln_exitcall_store(vln_exitcall_handle exit_call, const char* guid);

/*
 * Returns: the handle stored under the GUID; null when none is stored (also once its exit
 * call has ended) or the GUID is null or empty.
 */
vln_exitcall_handle vln_exitcall_get(const char* guid);

/* Replaces the exit call's measured duration, in milliseconds; a negative value is refused. */
void vln_exitcall_override_time_ms(vln_exitcall_handle exit_call, int64_t timeMS);

/*
 * Replaces the exit call's start, in milliseconds since the Unix epoch; 0 or a negative value
 * is refused.
 */
void vln_exitcall_override_start_time_ms(vln_exitcall_handle exit_call, int64_t timeMS);

/* ------------------------------------------------------------------------------------------
 * Custom events
 *
 * An agent event of the application's own, built in steps: start it, add details and
 * properties, end it. The agent sends it with its next event upload (once a minute).
 * Details and properties are name/value pairs; a name given twice keeps the last value.
 * Texts must be well-formed UTF-8; a text that is not makes the call fail.
 * ---------------------------------------------------------------------------------------- */

/*
 * Starts a custom event on the agent of an application context (null or empty: the default
 * agent). A null sub type or summary is sent as an empty text.
 * Returns: the event's handle, valid until vln_custom_event_end; null when there is no agent
 * for the context, the severity is not one of vln_event_severity, or no event could be made.
 */
vln_event_handle vln_custom_event_start(const char* application_context, vln_event_severity severity,
                                        const char* sub_type, const char* summary);

/*
 * Adds a detail or a property to a started event.
 * Returns: non-zero on success; 0 when the handle is null, ended or unknown, or the name or
 * value is null or empty.
 */
int vln_custom_event_add_detail(vln_event_handle event, const char* name, const char* value);
int vln_custom_event_add_property(vln_event_handle event, const char* name, const char* value);

/*
 * Ends the event and hands it to the agent; the handle is invalid afterwards, whatever the
 * result.
 * Returns: non-zero when the agent took the event; 0 when the handle is null, ended or unknown,
 * or the agent refused the event (for example because too many events came in its time
 * window).
 */
int vln_custom_event_end(vln_event_handle event);

/* ------------------------------------------------------------------------------------------
 * Custom metrics
 *
 * A number series of the application's own under a metric path such as
 * "Custom Metrics|Orders|Placed". Declare it once per application context, then report
 * values; the agent registers it with the controller and uploads its values once a minute.
 * Neither function has a result: failures are logged.
 * ---------------------------------------------------------------------------------------- */

/*
 * Declares a custom metric on the agent of an application context (null or empty: the
 * default agent). A path declared again keeps its first declaration.
 */
void vln_custom_metric_add(const char* application_context, const char* metric_path,
                           vln_time_rollup_type time_rollup_type, vln_cluster_rollup_type cluster_rollup_type,
                           vln_hole_handling_type hole_handling_type);

/*
 * Adds a value to a custom metric declared on the same application context. A value for a
 * path that was not declared there is dropped.
 */
void vln_custom_metric_report(const char* application_context, const char* metric_path, int64_t value);

/* ------------------------------------------------------------------------------------------
 * End-user monitoring
 * ---------------------------------------------------------------------------------------- */

/*
 * The cookie text that ties the browser's measurements of a page to the transaction that served
 * it, for the application to set on its web response: "VLRUM_BTa=R:<bytes of length_text>",
 * the transaction's fields, ";Path=<path, / when null or empty>;Expires=<30 s ahead>", and
 * ";Secure" when secure is non-zero; short_names asks for one-letter field names. Null for a
 * null or ended transaction, one the controller has not registered yet, a continuing
 * transaction, or while end-user monitoring is off.
 *
 * The first call that yields a cookie fixes its fields, flags, length and path; every later call
 * for the transaction gives the same cookie with its expiry counted from that call. The text
 * belongs to the transaction: do not free or change it; it stays valid until the transaction has
 * ended (after vln_bt_end and the end of its last exit call).
 */
const char* vln_eum_get_cookie(vln_bt_handle bt, int secure, int short_names, const char* length_text,
                               const char* path);

#ifdef __cplusplus
}
#endif

/* ------------------------------------------------------------------------------------------
 * Call graphs built by the application (C++ only)
 *
 * Instead of marking frames with vln_frame_begin and vln_frame_end while the work runs, a C++
 * application may describe a finished piece of work afterwards as a tree of elements (class,
 * method, file, line, time taken, frame type, and the exit calls each element made), and hand
 * the tree to vln_callgraph_add_to_snapshot, which replays it into the transaction's snapshot.
 * The application owns the graph and its elements; the library only reads them.
 * ---------------------------------------------------------------------------------------- */
#ifdef __cplusplus

#include <new>
#include <string>

namespace vln {
namespace sdk {

class CallGraph;

/* One frame of an application-built call graph. Elements are made by
 * vln_construct_callgraph_element (the root) and add_child (every other element); a parent
 * owns its children, so destroying the root destroys the whole tree. Not thread-safe: one
 * thread builds a graph. Both operations return an element so that calls can be chained. */
class CallGraphElement {
public:
    virtual ~CallGraphElement() = default;

    /* Appends a child frame and returns it. The method and file name must not be empty, the
     * line must be above 0 and the time 0 or more; otherwise nothing is added, a warning is
     * logged and the element itself is returned, so a chain goes on with the parent. */
    virtual CallGraphElement& add_child(const std::string& class_name, const std::string& method_name,
                                        const std::string& file_name, int32_t line_number, int32_t time_msec,
                                        vln_frame_type frame_type) = 0;

    /* Records an exit call begun in the graph's transaction (also one that has ended) as made
     * by this frame, with its time taken. A negative time, a null handle or the handle of an
     * exit call of another transaction is refused with an error line. Returns the element. */
    virtual CallGraphElement& add_exit_call(vln_exitcall_handle exit_call, int32_t time_msec) = 0;
};

/* An application-built call graph of one business transaction: the transaction's handle and
 * the root element, which the graph owns. The transaction must not have ended while the graph
 * is built and added. Construction throws std::bad_alloc when the root cannot be made. */
class CallGraph {
public:
    CallGraph(vln_bt_handle bt, const std::string& class_name, const std::string& method_name,
              const std::string& file_name, int32_t line_number, int32_t time_msec, vln_frame_type frame_type);
    ~CallGraph();
    CallGraph(const CallGraph&) = delete;
    CallGraph& operator=(const CallGraph&) = delete;

    vln_bt_handle bt() const { return bt_; }
    CallGraphElement& root() const { return *root_; }

private:
    vln_bt_handle bt_;
    CallGraphElement* root_;
};

}  // namespace sdk
}  // namespace vln

extern "C" {

/*
 * Makes an element of the graph (normally its root). Nothing is validated here: the agent
 * decides about the root frame when the graph is added.
 * Ownership: the caller owns the element and destroys it with delete.
 * Returns: the element; null only when it could not be allocated.
 */
vln::sdk::CallGraphElement* vln_construct_callgraph_element(const vln::sdk::CallGraph* graph,
                                                            const std::string& class_name,
                                                            const std::string& method_name,
                                                            const std::string& file_name, int32_t line_number,
                                                            int32_t time_msec, vln_frame_type frame_type);

/*
 * Replays the graph depth first into its transaction's snapshot, as if its frames had been
 * begun and ended in that order with their own times; each element's exit calls are attached
 * just before its frame ends. The transaction must be being snapshotted, and frames are taken
 * only from the thread of its first frame. A refused child frame skips its subtree.
 * Returns: 1 when the replay ran to its end (also when single frames or exit calls were
 * refused); 0 when it did not start: null or foreign graph, ended or unknown transaction, or
 * a root frame the agent refused.
 */
int vln_callgraph_add_to_snapshot(const vln::sdk::CallGraph* graph);
}

inline vln::sdk::CallGraph::CallGraph(vln_bt_handle bt, const std::string& class_name, const std::string& method_name,
                                      const std::string& file_name, int32_t line_number, int32_t time_msec,
                                      vln_frame_type frame_type)
    : bt_(bt),
      root_(vln_construct_callgraph_element(this, class_name, method_name, file_name, line_number, time_msec,
                                            frame_type)) {
    if (root_ == nullptr) {
        throw std::bad_alloc();
    }
}

inline vln::sdk::CallGraph::~CallGraph() { delete root_; }

#endif /* __cplusplus */

#endif /* VELANOR_H */
