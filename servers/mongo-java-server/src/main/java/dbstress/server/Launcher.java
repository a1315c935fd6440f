// Starts mongo-java-server on HOST:PORT with one of two backends:
//   memory      everything in the heap, gone when the process ends;
//   h2 FILE     an H2 MVStore file, so the data survives a restart.
// Port 0 takes any free port. Once the server accepts connections it prints
// exactly one line on stdout, "mongo-java-server: listening on HOST:PORT",
// with the real port. SIGTERM or SIGINT closes the clients, shuts the server
// down (the H2 store is committed and closed) and exits 0. A wrong argument
// prints one usage line on stderr and exits 2; a failure to bind or open the
// file prints one line and exits 1.
package dbstress.server;

import java.net.InetSocketAddress;
import java.util.concurrent.CountDownLatch;

import de.bwaldvogel.mongo.MongoBackend;
import de.bwaldvogel.mongo.MongoServer;
import de.bwaldvogel.mongo.backend.h2.H2Backend;
import de.bwaldvogel.mongo.backend.memory.MemoryBackend;
import sun.misc.Signal;

public final class Launcher {
    private static final String USAGE =
        "usage: mongo-java-server HOST PORT memory | mongo-java-server HOST PORT h2 FILE";

    private Launcher() {}

    /** What the command line asks for, or the reason it is wrong. */
    record Options(String host, int port, String backend, String file, String error) {
        static Options parse(String[] args) {
            if (args.length < 3) {
                return failed("expected HOST PORT BACKEND");
            }
            String host = args[0];
            if (host.isEmpty()) {
                return failed("HOST is empty");
            }
            int port;
            try {
                port = Integer.parseInt(args[1]);
            } catch (NumberFormatException e) {
                return failed("PORT is not a number: " + args[1]);
            }
            if (port < 0 || port > 65535) {
                return failed("PORT out of range: " + args[1]);
            }
            switch (args[2]) {
                case "memory":
                    if (args.length != 3) {
                        return failed("the memory backend takes no FILE");
                    }
                    return new Options(host, port, "memory", null, null);
                case "h2":
                    if (args.length != 4 || args[3].isEmpty()) {
                        return failed("the h2 backend needs exactly one FILE");
                    }
                    return new Options(host, port, "h2", args[3], null);
                default:
                    return failed("unknown BACKEND: " + args[2]);
            }
        }

        private static Options failed(String why) {
            return new Options(null, 0, null, null, why);
        }
    }

    private static void quietByDefault(String property, String level) {
        if (System.getProperty(property) == null) {
            System.setProperty(property, level);
        }
    }

    public static void main(String[] args) {
        // Quiet by default: only warnings and errors reach stderr. Set before
        // the first logger is made, which happens when the server classes load.
        // Closing the clients still connected is what a stop does, not a
        // warning: the server's own logger shows errors only.
        quietByDefault("org.slf4j.simpleLogger.defaultLogLevel", "warn");
        quietByDefault("org.slf4j.simpleLogger.log.de.bwaldvogel.mongo.MongoServer", "error");
        Options options = Options.parse(args);
        if (options.error() != null) {
            System.err.println("mongo-java-server: " + options.error() + "; " + USAGE);
            System.exit(2);
        }

        CountDownLatch stop = new CountDownLatch(1);
        Signal.handle(new Signal("TERM"), signal -> stop.countDown());
        Signal.handle(new Signal("INT"), signal -> stop.countDown());

        MongoServer server;
        try {
            MongoBackend backend = options.backend().equals("h2")
                ? new H2Backend(options.file())
                : new MemoryBackend();
            server = new MongoServer(backend);
            server.bind(options.host(), options.port());
        } catch (Exception e) {
            // Netty throws a failed bind's BindException undeclared, and
            // leaves its event loops running: exit() ends them.
            System.err.println("mongo-java-server: cannot start on " + options.host() + ":"
                + options.port() + ": " + e);
            System.exit(1);
            return;
        }
        InetSocketAddress bound = server.getLocalAddress();
        System.out.println("mongo-java-server: listening on " + bound.getHostString() + ":"
            + bound.getPort() + " (" + options.backend() + ")");
        System.out.flush();

        while (true) {
            try {
                stop.await();
                break;
            } catch (InterruptedException e) {
                // Only a signal ends the wait.
            }
        }
        server.shutdownNow();
        System.exit(0);
    }
}
