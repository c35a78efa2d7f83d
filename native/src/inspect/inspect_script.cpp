// The script that the inspector view runs at the start of every top-frame document.
#include "inspect/inspect.h"

namespace pelmora {

namespace {

// Records console output, script errors, unhandled rejections and failed resources, and
// posts the page report to the Go Live server a fixed time after the load event.
//
// WebKit differences handled here: an Error's stack holds only its frames, so the message
// is put in front of it; resource timing has no response status, so fetch and
// XMLHttpRequest answers of 400 or more are noted by wrapping them; a keepalive request is
// capped at 64 KiB, so a larger report is sent as an ordinary request. The report goes only
// to a Go Live origin, never to a site the page navigated to.
constexpr std::string_view kInspectScript = R"JS((function () {
  'use strict';
  if (window.top !== window || window.__pelmoraInspect) return;
  window.__pelmoraInspect = true;

  var TOKEN = '__TOKEN__';
  var WAIT = __WAIT__;
  var MAX_LOGS = 200, MAX_TEXT = 2000, MAX_BODY_TEXT = 20000, KEEPALIVE_LIMIT = 65536;
  var stringify = JSON.stringify;
  var originalFetch = window.fetch;
  var logs = [], failed = [], answered = [];

  function partText(value) {
    if (value instanceof Error) {
      var stack = value.stack ? String(value.stack) : '';
      var head = String(value);
      if (!stack) return head;
      return stack.indexOf(head) === 0 ? stack : head + '\n' + stack;
    }
    if (typeof value === 'object') {
      try { return String(stringify(value)); } catch (e) { return String(value); }
    }
    return String(value);
  }

  function record(level, parts) {
    if (logs.length >= MAX_LOGS) return;
    var texts = [];
    for (var i = 0; i < parts.length; i++) texts.push(partText(parts[i]));
    var text = texts.join(' ');
    if (text.length > MAX_TEXT) text = text.slice(0, MAX_TEXT);
    logs.push({ level: level, text: text });
  }

  ['error', 'warn', 'info', 'log'].forEach(function (level) {
    var replaced = console[level];
    console[level] = function () {
      var args = Array.prototype.slice.call(arguments);
      record(level, args);
      return replaced.apply(console, args);
    };
  });

  window.addEventListener('error', function (event) {
    var target = event.target;
    if (target && target !== window) {
      var address = (typeof target.src === 'string' && target.src) || (typeof target.href === 'string' && target.href);
      if (address) { failed.push(address); return; }
    }
    record('error', [event.message + ' (' + (event.filename || '?') + ':' + (event.lineno || 0) + ':' +
                     (event.colno || 0) + ')']);
  }, true);

  window.addEventListener('unhandledrejection', function (event) {
    record('error', ['Promise non gestita: ', event.reason]);
  });

  function absolute(address) {
    try { return new URL(String(address), document.baseURI).href; } catch (e) { return String(address); }
  }

  var timingHasStatus = typeof PerformanceResourceTiming !== 'undefined' &&
      'responseStatus' in PerformanceResourceTiming.prototype;
  if (!timingHasStatus) {
    if (originalFetch) {
      window.fetch = function (input, init) {
        var address = absolute(input && typeof input === 'object' && 'url' in input ? input.url : input);
        var pending = originalFetch.apply(window, arguments);
        pending.then(function (response) {
          if (response.status >= 400) answered.push([address, response.status]);
        }, function () {});
        return pending;
      };
    }
    if (window.XMLHttpRequest) {
      var addresses = new WeakMap();
      var open = XMLHttpRequest.prototype.open, send = XMLHttpRequest.prototype.send;
      XMLHttpRequest.prototype.open = function (method, address) {
        addresses.set(this, absolute(address));
        return open.apply(this, arguments);
      };
      XMLHttpRequest.prototype.send = function () {
        var request = this;
        request.addEventListener('loadend', function () {
          if (request.status >= 400) answered.push([addresses.get(request), request.status]);
        });
        return send.apply(this, arguments);
      };
    }
  }

  function noteStatus(address, status) {
    if (!(status >= 400)) return;
    if (failed.indexOf(address) >= 0) return;
    if (/\/favicon\.ico$/.test(address)) return;
    failed.push(address + ' (' + status + ')');
  }

  function post(body, keepalive) {
    return originalFetch.call(window, location.origin + '/__pelmora/report/' + TOKEN,
                              { method: 'POST', body: body, keepalive: keepalive });
  }

  function sendReport() {
    if (location.protocol !== 'http:' || location.hostname !== '127.0.0.1') return;
    if (timingHasStatus) {
      performance.getEntriesByType('resource').forEach(function (entry) {
        noteStatus(entry.name, entry.responseStatus);
      });
    } else {
      answered.forEach(function (pair) { noteStatus(pair[0], pair[1]); });
    }
    var body = document.body;
    var root = document.documentElement;
    var report = stringify({
      url: location.href,
      title: document.title,
      text: body ? String(body.innerText).slice(0, MAX_BODY_TEXT) : '',
      logs: logs,
      failed: failed,
      viewport: [window.innerWidth, window.innerHeight],
      pageHeight: root ? root.scrollHeight : 0
    });
    var small = new Blob([report]).size <= KEEPALIVE_LIMIT;
    post(report, small).catch(function () {
      if (small) return post(report, false);
    }).catch(function () {});
  }

  window.addEventListener('load', function () { setTimeout(sendReport, WAIT); });
})();
)JS";

}  // namespace

std::string_view inspect_script_template() { return kInspectScript; }

}  // namespace pelmora
