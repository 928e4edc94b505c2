// The page side of the object bridge: ActiveXObject and the objects it
// hands out, over the extension's native calls. Runs once per document of
// the "res" scheme, before the page's own script; keeps its state in this
// closure, out of the page's reach.
(function (native) {
  'use strict';
  var DISP_E_MEMBERNOTFOUND = -2147352573;
  var DISP_E_UNKNOWNNAME = -2147352570;
  var METHOD = 1, GET = 2, PUT = 4;
  // One proxy per object while the page holds it, so that an object that
  // comes back is the same (===).
  var proxies = new Map();
  var handles = new WeakMap();
  var registry = new FinalizationRegistry(function (handle) {
    var ref = proxies.get(handle);
    if (ref && ref.deref() === undefined) proxies.delete(handle);
    native.release(handle);
  });

  function failure(result) {
    var error = new Error(result[1]);
    error.number = result[0] | 0;
    error.description = result[1];
    return error;
  }

  // OLE dates count local days since 30 December 1899.
  var EPOCH_DAYS = 25569, DAY_MS = 86400000;
  function toOleDate(date) {
    var local = date.getTime() - date.getTimezoneOffset() * 60000;
    return local / DAY_MS + EPOCH_DAYS;
  }
  function fromOleDate(days) {
    var local = new Date(Math.round((days - EPOCH_DAYS) * DAY_MS));
    return new Date(local.getUTCFullYear(), local.getUTCMonth(), local.getUTCDate(),
                    local.getUTCHours(), local.getUTCMinutes(), local.getUTCSeconds(),
                    local.getUTCMilliseconds());
  }

  // The page's own objects handed to native code, by number, kept until
  // native code lets them go or the document ends.
  var kept = new Map();
  var keptIds = new Map();
  var lastKept = 0;
  var closed = false;
  function keep(value) {
    if (keptIds.has(value)) return keptIds.get(value);
    var id = ++lastKept;
    kept.set(id, value);
    keptIds.set(value, id);
    return id;
  }

  function toNative(value) {
    if (value !== null && (typeof value === 'object' || typeof value === 'function')) {
      if (handles.has(value)) return ['com', handles.get(value)];
      if (value instanceof Date) return ['date', toOleDate(value)];
      if (Array.isArray(value)) return ['array'].concat(value.map(toNative));
      return ['js', keep(value), native.serial];
    }
    return value;
  }

  function fromNative(value) {
    if (!Array.isArray(value)) return value;
    switch (value[0]) {
      case 'com': return wrap(value[1]);
      case 'date': return fromOleDate(value[1]);
      case 'array': return value.slice(1).map(fromNative);
      // One of this window's own objects comes back as itself.
      case 'js':
        var own = value[2] === native.serial ? kept.get(value[1])
                                             : native.lookup(value[2], value[1]);
        if (own !== undefined) {
          native.release(value[3]);
          return own;
        }
        return wrap(value[3]);
    }
    return undefined;
  }

  // A member of a kept object by name, without case when no member has
  // the name as written.
  function memberName(object, name) {
    if (name in object) return name;
    var key = name.toLowerCase();
    for (var o = object; o !== null && o !== undefined; o = Object.getPrototypeOf(o)) {
      var names = Object.getOwnPropertyNames(o);
      for (var i = 0; i < names.length; i++) if (names[i].toLowerCase() === key) return names[i];
    }
    return null;
  }

  // Handlers attached to objects' events: handle → event name (lower
  // case, without "on") → handlers in the order attached.
  var handlers = new Map();
  function dispatchEvent(handle, name, args) {
    var table = handlers.get(handle);
    var list = table && table.get(String(name).toLowerCase());
    if (!list) return;
    var values = args.map(fromNative);
    list.slice().forEach(function (handler) { handler.apply(null, values); });
  }
  // Events come to dispatchEvent directly when the native side can call it.
  if (native.setDispatcher) native.setDispatcher(dispatchEvent, native.serial);
  function eventKey(name) {
    var key = String(name).toLowerCase();
    return key.indexOf('on') === 0 ? key.substring(2) : key;
  }
  function attachEvent(handle, name, handler) {
    if (typeof handler !== 'function') return false;
    var result = native.advise(handle, dispatchEvent);
    if (result[0] !== 0) throw failure(result);
    var table = handlers.get(handle);
    if (!table) handlers.set(handle, table = new Map());
    var key = eventKey(name);
    if (!table.has(key)) table.set(key, []);
    table.get(key).push(handler);
    return true;
  }
  function detachEvent(handle, name, handler) {
    var list = handlers.has(handle) && handlers.get(handle).get(eventKey(name));
    var at = list ? list.indexOf(handler) : -1;
    if (at >= 0) list.splice(at, 1);
  }

  // A failure comes as [hr, description]; results that are arrays start
  // with their text tag.
  function call(handle, name, flags, args) {
    var result;
    switch (args.length) {
      case 0: result = native.call(handle, name, flags); break;
      case 1: result = native.call(handle, name, flags, toNative(args[0])); break;
      case 2: result = native.call(handle, name, flags, toNative(args[0]), toNative(args[1])); break;
      default:
        result = native.call.apply(null, [handle, name, flags].concat(Array.prototype.map.call(args, toNative)));
    }
    if (Array.isArray(result) && typeof result[0] === 'number') throw failure(result);
    return fromNative(result);
  }

  // Each handle the native side gives carries one reference for the page.
  function wrap(handle) {
    var ref = proxies.get(handle);
    var existing = ref && ref.deref();
    if (existing) {
      native.release(handle);
      return existing;
    }
    // Members found to be methods, by name without case; each name as
    // written gets one function.
    var methods = new Set();
    var functions = new Map();
    function method(name) {
      var f = functions.get(name);
      if (!f) {
        f = function () { return call(handle, name, METHOD | GET, arguments); };
        functions.set(name, f);
      }
      return f;
    }
    var proxy = new Proxy(function () {}, {
      get: function (target, name) {
        if (typeof name !== 'string' || name === 'then') return undefined;
        var key = name.toLowerCase();
        if (key === 'attachevent') {
          return function (event, handler) { return attachEvent(handle, event, handler); };
        }
        if (key === 'detachevent') {
          return function (event, handler) { detachEvent(handle, event, handler); };
        }
        if (methods.has(key)) return method(name);
        var result = native.invoke(handle, name, GET, []);
        if (result[0] === DISP_E_MEMBERNOTFOUND || result[0] === DISP_E_UNKNOWNNAME) {
          methods.add(key);
          return method(name);
        }
        if (result[0] !== 0) throw failure(result);
        return fromNative(result[1]);
      },
      set: function (target, name, value) {
        if (typeof name !== 'string') return false;
        call(handle, name, PUT, [value]);
        return true;
      },
      has: function () { return true; },
      apply: function (target, self, args) { return call(handle, '', METHOD | GET, args); }
    });
    handles.set(proxy, handle);
    proxies.set(handle, new WeakRef(proxy));
    registry.register(proxy, handle);
    return proxy;
  }

  function ActiveXObject(progId) {
    var result = native.create(String(progId));
    if (result[0] !== 0) throw failure(result);
    return wrap(result[1]);
  }
  Object.defineProperty(window, 'ActiveXObject',
                        { value: ActiveXObject, writable: true, configurable: true });

  // <object classid="clsid:..."> elements: the element answers the
  // object's members besides its own, and passes as the object. A class
  // that cannot be created leaves the element inert.
  function upgrade(element) {
    if (handles.has(element) || element.hasAttribute('data-lumora-failed')) return;
    var match = /^\s*clsid:\{?([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\}?\s*$/i
        .exec(element.getAttribute('classid') || '');
    if (!match) return;
    var result = native.createClass('{' + match[1] + '}', toNative(element));
    if (result[0] !== 0) {
      element.setAttribute('data-lumora-failed', String(result[0]));
      return;
    }
    var object = wrap(result[1]);
    var own = Object.getPrototypeOf(element);
    Object.setPrototypeOf(element, new Proxy(own, {
      get: function (target, name, receiver) {
        if (name === 'object') return object;
        if (typeof name !== 'string' || name in target) return Reflect.get(target, name, receiver);
        return object[name];
      },
      set: function (target, name, value, receiver) {
        if (typeof name !== 'string' || name in target) return Reflect.set(target, name, value, receiver);
        object[name] = value;
        return true;
      }
    }));
    handles.set(element, handles.get(object));
  }

  // <script for="id" event="name(a, b)">: the script's text is a handler
  // of that event of the object element "id", its parameters as named.
  // The browser runs no such script itself; each binds once, when the
  // document is parsed (its text is whole then) or when added later.
  var bound = new WeakSet();
  var EVENT = /^\s*([A-Za-z_$][\w$]*)\s*(?:\(([^)]*)\))?\s*;?\s*$/;
  function bindScript(script) {
    if (bound.has(script)) return;
    var target = document.getElementById(script.getAttribute('for') || '');
    var match = EVENT.exec(script.getAttribute('event') || '');
    if (!target || !match) return;
    upgrade(target);
    if (!handles.has(target)) return;
    bound.add(script);
    var params = (match[2] || '').split(',').map(function (p) { return p.trim(); })
        .filter(function (p) { return p.length > 0; });
    var handler;
    try {
      handler = Function.apply(null, params.concat([script.text]));
    } catch (e) {
      console.error('script for "' + script.getAttribute('for') + '" event "' +
                    script.getAttribute('event') + '": ' + e);
      return;
    }
    try {
      attachEvent(handles.get(target), match[1], function () { return handler.apply(target, arguments); });
    } catch (e) {
      console.error('script for "' + script.getAttribute('for') + '": ' + e.description);
    }
  }
  function bindScripts() {
    Array.prototype.forEach.call(document.querySelectorAll('script[for][event]'), bindScript);
  }

  function upgradeAll(root) {
    if (root.nodeType !== 1) return;
    if (root.localName === 'object') upgrade(root);
    Array.prototype.forEach.call(root.getElementsByTagName('object'), upgrade);
  }
  new MutationObserver(function (records) {
    var scripts = false;
    records.forEach(function (record) {
      Array.prototype.forEach.call(record.addedNodes, function (node) {
        upgradeAll(node);
        if (node.nodeType === 1) scripts = true;
      });
      if (record.type === 'attributes') upgradeAll(record.target);
    });
    if (scripts && document.readyState !== 'loading') bindScripts();
  }).observe(document, { childList: true, subtree: true, attributes: true,
                         attributeFilter: ['classid'] });
  document.addEventListener('DOMContentLoaded', bindScripts);

  // The host's object, when it gave the view one.
  Object.defineProperty(window, 'external', {
    get: function () { return fromNative(native.external()); },
    configurable: true
  });

  // What the host asks of this window: a global variable's value or a
  // global function's result, as [0, value] or [code, description].
  var DISP_E_EXCEPTION = -2147352567;
  var E_FAIL = -2147467259;
  function thrown(e) {
    var text = e && e.message !== undefined ? String(e.message) : String(e);
    return [e && typeof e.number === 'number' ? e.number | 0 : DISP_E_EXCEPTION, text];
  }
  return {
    // Native code calls a kept object: a method, a property get or put, or
    // with no name the object itself as a function.
    member: function (id, name, flags, args) {
      if (closed || !kept.has(id)) return [E_FAIL, 'The page of the object is gone'];
      var object = kept.get(id);
      try {
        var values = args.map(fromNative);
        if (name === '') {
          if ((flags & METHOD) && typeof object === 'function')
            return [0, toNative(object.apply(null, values))];
          return [DISP_E_MEMBERNOTFOUND, 'The object is no function'];
        }
        var key = memberName(object, name);
        if (flags & PUT) {
          object[key === null ? name : key] = values[0];
          return [0, undefined];
        }
        var value;
        // A document's window by the name native callers know it by.
        if (key === null && name.toLowerCase() === 'parentwindow' && object instanceof Document)
          value = object.defaultView;
        else if (key === null) return [DISP_E_UNKNOWNNAME, 'Unknown name: ' + name];
        else value = object[key];
        // The page's proxies of objects (functions to script) pass as those objects.
        if (handles.has(value)) {
          if (flags & METHOD) return [0, toNative(value.apply(object, values))];
          return [0, toNative(value)];
        }
        if (typeof value === 'function' && (flags & METHOD))
          return [0, toNative(value.apply(object, values))];
        // A method read as a property keeps its object when called later.
        if (typeof value === 'function' && (flags & GET))
          return [0, toNative(value.bind(object))];
        if (flags & GET) return [0, toNative(value)];
        return [DISP_E_MEMBERNOTFOUND, name + ' is no method'];
      } catch (e) {
        return thrown(e);
      }
    },
    object: function (id) { return closed ? undefined : kept.get(id); },
    forget: function (id) {
      if (kept.has(id)) keptIds.delete(kept.get(id));
      kept.delete(id);
    },
    close: function () {
      closed = true;
      kept.clear();
      keptIds.clear();
    },
    named: function (name) {
      return window !== window.top && window.parent === window.top && window.name === name;
    },
    global: function (name, args, get) {
      if (!(name in window)) return [DISP_E_UNKNOWNNAME, 'Unknown name: ' + name];
      var member = window[name];
      if (get) return [0, toNative(member)];
      if (typeof member !== 'function') return [DISP_E_UNKNOWNNAME, name + ' is not a function'];
      try {
        return [0, toNative(member.apply(window, args.map(fromNative)))];
      } catch (e) {
        return thrown(e);
      }
    }
  };
})
