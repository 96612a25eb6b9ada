#!/usr/bin/python3
"""Throughput of a Python STOMP client (Debian's python3-stomp) on the workloads of korvan-perf.

    bench/python-stomp/stomp_perf.py [--url URL] --mode produce|persistent|consume
                                     --count N --size BYTES [--bytes] [--user NAME]
                                     [--password PW] [--queue NAME] [--timeout SECONDS]

produce     N-1 non-persistent sends and a last persistent one with a receipt, whose RECEIPT
            ends the timing (the broker then holds them all)
persistent  N persistent sends, each waiting for its RECEIPT before the next
consume     a queue pre-filled with N messages (in a child process) drained by a listener,
            from subscribing to the Nth message

Sends are synchronous as the application sees them: a send returns once its frame is written.
Prints one JSON line on stdout, the fields of korvan-perf's ("client":"python-stomp" added): rate,
and cpu_s, the user+system CPU time of the whole process over the timed part (the library's
receiver thread included). URLs: stomp://host:port, or stomp+ssl://host:port?tls.ca_file=PEM for
TLS. Queues are perf.python.<pid>.<mode> unless --queue names one; what produce and persistent
leave there is drained after the timed part. Run it with Debian's /usr/bin/python3, which has the
stomp package (scripts/setup installs python3-stomp).
"""

import argparse
import json
import os
import resource
import sys
import threading
import time
import urllib.parse

import stomp


def process_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


class Deadline:
    def __init__(self, seconds):
        self.end = time.monotonic() + seconds

    def left(self):
        return max(0.0, self.end - time.monotonic())


class Counter(stomp.ConnectionListener):
    """Receipts and messages as the receiver thread hands them over; waits on any other thread."""

    def __init__(self):
        self.lock = threading.Condition()
        self.receipts = set()
        self.messages = 0
        self.error = None

    def on_receipt(self, frame):
        with self.lock:
            self.receipts.add(frame.headers.get("receipt-id"))
            self.lock.notify_all()

    def on_message(self, frame):
        with self.lock:
            self.messages += 1
            self.lock.notify_all()

    def on_error(self, frame):
        with self.lock:
            self.error = "ERROR from the broker: %s %s" % (frame.headers.get("message", ""), frame.body)
            self.lock.notify_all()

    def on_disconnected(self):
        with self.lock:
            if self.error is None:
                self.error = "the broker closed the connection"
            self.lock.notify_all()

    def wait(self, what, predicate, deadline):
        with self.lock:
            if not self.lock.wait_for(lambda: predicate() or self.error is not None, deadline.left()):
                raise RuntimeError("%s: timed out" % what)
            if not predicate():
                raise RuntimeError(self.error)

    def wait_for_receipt(self, receipt, deadline):
        self.wait("waiting for receipt " + receipt, lambda: receipt in self.receipts, deadline)
        with self.lock:
            self.receipts.discard(receipt)

    def wait_for_messages(self, count, deadline):
        self.wait("waiting for message %d" % count, lambda: self.messages >= count, deadline)


class Client:
    def __init__(self, options):
        self.options = options
        self.counter = Counter()
        # Text travels without content-length, as korvan sends text messages; bytes with it.
        self.connection = stomp.Connection12(
            [(options.host, options.port)], heartbeats=(0, 0),
            auto_content_length=options.bytes, auto_decode=not options.bytes)
        if options.tls:
            self.connection.set_ssl(for_hosts=[(options.host, options.port)],
                                    ca_certs=options.ca_file or None)
        self.connection.set_listener("perf", self.counter)
        self.connection.connect(options.user, options.password, wait=True,
                                with_connect_command=True)
        self.destination = "/queue/" + options.queue
        self.body = message_body(options.size, options.bytes)
        self.content_type = "application/octet-stream" if options.bytes else "text/plain"

    def send(self, headers=None):
        self.connection.send(self.destination, self.body, content_type=self.content_type,
                             headers=headers)

    def close(self):
        if self.connection.is_connected():
            self.connection.disconnect()


def message_body(size, as_bytes):
    text = "".join(chr(ord("a") + i % 26) for i in range(size))
    return text.encode("ascii") if as_bytes else text


def produce_all(client, deadline):
    for _ in range(client.options.count - 1):
        client.send()
    client.send({"persistent": "true", "receipt": "last"})
    client.counter.wait_for_receipt("last", deadline)


def drain(options, deadline):
    client = Client(options)
    client.connection.subscribe(client.destination, id="drain", ack="auto")
    client.counter.wait_for_messages(options.count, deadline)
    client.close()


def run_produce(options, deadline):
    client = Client(options)
    started, cpu = time.monotonic(), process_cpu_seconds()
    produce_all(client, deadline)
    figures = (time.monotonic() - started, process_cpu_seconds() - cpu)
    client.close()
    drain(options, deadline)
    return figures


def run_persistent(options, deadline):
    client = Client(options)
    started, cpu = time.monotonic(), process_cpu_seconds()
    for i in range(options.count):
        receipt = str(i)
        client.send({"persistent": "true", "receipt": receipt})
        client.counter.wait_for_receipt(receipt, deadline)
    figures = (time.monotonic() - started, process_cpu_seconds() - cpu)
    client.close()
    drain(options, deadline)
    return figures


def run_consume(options, deadline):
    # The pre-filling runs in a child, so that neither its CPU time nor its memory counts here.
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        status = 0
        try:
            client = Client(options)
            produce_all(client, deadline)
            client.close()
        except Exception as error:  # reported by the parent's exit status
            print("stomp_perf: pre-filling the queue: %s" % error, file=sys.stderr)
            status = 1
        sys.stderr.flush()
        os._exit(status)
    _, status = os.waitpid(pid, 0)
    if status != 0:
        raise RuntimeError("pre-filling the queue failed")
    client = Client(options)
    started, cpu = time.monotonic(), process_cpu_seconds()
    client.connection.subscribe(client.destination, id="0", ack="auto")
    client.counter.wait_for_messages(options.count, deadline)
    figures = (time.monotonic() - started, process_cpu_seconds() - cpu)
    client.close()
    return figures


RUNS = {"produce": run_produce, "persistent": run_persistent, "consume": run_consume}


def parse_options(arguments):
    parser = argparse.ArgumentParser(prog="stomp_perf.py", description=__doc__.split("\n")[0])
    parser.add_argument("--url", default="stomp://127.0.0.1:61613")
    parser.add_argument("--mode", required=True, choices=sorted(RUNS))
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--size", type=int, default=100)
    parser.add_argument("--bytes", action="store_true")
    parser.add_argument("--user", default="user")
    parser.add_argument("--password", default="password")
    parser.add_argument("--queue")
    parser.add_argument("--timeout", type=float, default=120)
    options = parser.parse_args(arguments)
    if options.count < 1 or options.size < 1:
        parser.error("--count and --size take numbers from 1")
    url = urllib.parse.urlsplit(options.url)
    if url.scheme not in ("stomp", "stomp+ssl") or not url.hostname:
        parser.error("--url: stomp://host:port or stomp+ssl://host:port[?tls.ca_file=PEM]")
    options.tls = url.scheme == "stomp+ssl"
    options.host = url.hostname
    options.port = url.port or (61612 if options.tls else 61613)
    options.ca_file = urllib.parse.parse_qs(url.query).get("tls.ca_file", [""])[0]
    if options.size >= 1024 * 1024:
        options.bytes = True
    if not options.queue:
        options.queue = "perf.python.%d.%s" % (os.getpid(), options.mode)
    return options


def main():
    options = parse_options(sys.argv[1:])
    try:
        seconds, cpu = RUNS[options.mode](options, Deadline(options.timeout))
    except Exception as error:
        print("stomp_perf: %s" % error, file=sys.stderr)
        return 1
    print(json.dumps({
        "client": "python-stomp", "mode": options.mode, "raw": False, "async": False,
        "bulk": False, "count": options.count, "size": options.size,
        "body": "bytes" if options.bytes else "text", "seconds": round(seconds, 4),
        "msgs_per_s": round(options.count / seconds) if seconds > 0 else 0,
        "cpu_s": round(cpu, 4),
        "peak_rss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
    }, separators=(",", ":")), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
