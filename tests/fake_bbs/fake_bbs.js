/* A fake BBS for the tests of the shipped glue (samples/enigma/,
 * samples/synchronet/): it writes the drop file, starts the door on a pty (or
 * lets it connect to a socket it listens on), plays the caller (Enter at every
 * "Press (Enter)"), and runs the glue as the BBS would, recording what the BBS
 * did: went on to its next menu, or hung the caller up.
 *
 *   node fake_bbs.js enigma JSON      ENiGMA½'s menu with the velantrix_logon module
 *   node fake_bbs.js synchronet JSON  Synchronet's logon.js loading velantrix_logon.js
 *   node fake_bbs.js door JSON        one door run as the caller sees it (used by both)
 *
 * JSON: { work, dropName, dropText, node, cmd, args, io, env, screenFile, glue }.
 * The BBS's record is printed as one JSON line: { events, screen }. */
'use strict';

const childProcess = require('child_process');
const fs = require('fs');
const net = require('net');
const path = require('path');
const vm = require('vm');

const kDoorLimitMs = 20000;

function shellQuote(word) {
  return "'" + String(word).split("'").join("'\\''") + "'";
}

// The door as the caller sees it: on a pty made by script(1), standard input,
// output and error all the pty, as ENiGMA's io: stdio and Synchronet's
// "Standard" I/O give it; or connected to a socket the BBS listens on.
function runDoor(run) {
  let screen = '';
  let answered = 0;
  const env = Object.assign({}, process.env, run.env || {});
  let child;
  let caller = null;
  const finish = (code) => {
    if (run.screenFile) fs.writeFileSync(run.screenFile, screen);
    process.exit(code === null ? 99 : code);
  };
  const heard = (data, write) => {
    screen += data.toString('latin1');
    // Enter once for every prompt seen so far.
    const prompts = screen.split('Press (Enter) to continue:').length - 1;
    while (answered < prompts) {
      answered += 1;
      write('\r');
    }
  };
  const limit = setTimeout(() => {
    screen += '\n[fake BBS: door killed after ' + kDoorLimitMs + ' ms]';
    child.kill('SIGKILL');
  }, kDoorLimitMs);

  if (run.io === 'socket') {
    const server = net.createServer((socket) => {
      caller = socket;
      socket.on('data', (data) => heard(data, (keys) => socket.write(keys)));
      socket.on('error', () => {});
      socket.on('end', () => { screen += '\n[fake BBS: door closed its socket]'; });
    });
    server.listen(0, '127.0.0.1', () => {
      const port = String(server.address().port);
      const args = run.args.map((a) => a.split('{srvPort}').join(port));
      child = childProcess.spawn(run.cmd, args, { cwd: run.work, env, stdio: ['ignore', 'ignore', 'ignore'] });
      child.once('exit', (code) => {
        clearTimeout(limit);
        server.close();
        if (caller) caller.destroy();
        finish(code);
      });
    });
    return;
  }
  const command = [run.cmd].concat(run.args).map(shellQuote).join(' ');
  child = childProcess.spawn('script', ['-qfec', command, '/dev/null'],
    { cwd: run.work, env, stdio: ['pipe', 'pipe', 'inherit'] });
  child.stdout.on('data', (data) => heard(data, (keys) => child.stdin.write(keys)));
  child.stdin.on('error', () => {});
  child.once('exit', (code) => {
    clearTimeout(limit);
    // What the pty still held.
    setTimeout(() => finish(code), 50);
  });
}

function doorRunFor(config) {
  return {
    work: config.work,
    env: config.env,
    screenFile: path.join(config.work, 'screen.txt'),
  };
}

function writeDropFile(config) {
  const dir = path.join(config.work, 'drop', 'node' + config.node);
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, config.dropName);
  fs.writeFileSync(file, config.dropText, 'latin1');
  return file;
}

function report(events, config) {
  let screen = '';
  try {
    screen = fs.readFileSync(path.join(config.work, 'screen.txt'), 'latin1');
  } catch (err) {
    screen = '';
  }
  process.stdout.write(JSON.stringify({ events, screen }) + '\n');
}

// ENiGMA½: a tree with core/abracadabra.js (the stand-in) and the shipped module
// in mods/, the login menu's door entry, and a client that records.
function runEnigma(config) {
  const root = path.join(config.work, 'enigma');
  fs.mkdirSync(path.join(root, 'core'), { recursive: true });
  fs.mkdirSync(path.join(root, 'mods'), { recursive: true });
  fs.copyFileSync(path.join(__dirname, 'enigma_core', 'abracadabra.js'),
    path.join(root, 'core', 'abracadabra.js'));
  fs.copyFileSync(config.glue, path.join(root, 'mods', 'velantrix_logon.js'));
  const events = [];
  const log = (level) => (fields, message) =>
    events.push(level + ' ' + message + (fields ? ' ' + JSON.stringify(fields) : ''));
  let ended = false;
  const client = {
    node: config.node,
    events,
    log: { info: log('info'), warn: log('warn'), debug: () => {} },
    end() {
      ended = true;
      events.push('hang up');
    },
    bbs: {
      dropFilePath: writeDropFile(config),
      doorRun: doorRunFor(config),
      fakeBbsDir: __dirname,
    },
  };
  const Module = require(path.join(root, 'mods', 'velantrix_logon.js')).getModule;
  const door = new Module({ client, menuConfig: { config: config.menu } });
  door.runDoor();
  const wait = setInterval(() => {
    if (ended || events.includes('next menu')) {
      clearInterval(wait);
      report(events, config);
    }
  }, 20);
}

// Synchronet: logon.js's load() of the shipped script, with bbs.exec_xtrn()
// running the external program synchronously, as Synchronet does.
function runSynchronet(config) {
  const events = [];
  const dropFile = writeDropFile(config);
  const program = config.xtrn;
  const sandbox = {
    LOG_INFO: 6,
    LOG_NOTICE: 5,
    LOG_WARNING: 4,
    log: (level, text) => events.push('log ' + level + ' ' + text),
    file_remove: (file) => {
      try {
        fs.unlinkSync(file);
        return true;
      } catch (err) {
        return false;
      }
    },
    File: class {
      constructor(name) {
        this.name = name;
        this.lines = null;
      }
      open(mode) {
        if (mode !== 'r') return false;
        try {
          this.lines = fs.readFileSync(this.name, 'latin1').split('\n');
          return true;
        } catch (err) {
          return false;
        }
      }
      readln() {
        return this.lines && this.lines.length ? this.lines.shift() : null;
      }
      close() {}
    },
    bbs: {
      node_num: config.node,
      exec_xtrn: (code) => {
        events.push('exec_xtrn ' + code);
        if (code !== program.code) return false;
        // SCFG's command line: %f the drop file, %# the node.
        const args = program.args.map((a) =>
          a.split('%f').join(dropFile).split('%#').join(String(config.node)));
        const run = Object.assign(doorRunFor(config), { cmd: program.cmd, args, io: 'stdio' });
        const done = childProcess.spawnSync(process.execPath,
          [path.join(__dirname, 'fake_bbs.js'), 'door', JSON.stringify(run)],
          { stdio: ['ignore', 'inherit', 'inherit'] });
        events.push('door exited ' + done.status);
        return true;
      },
      hangup: () => events.push('hang up'),
    },
  };
  // What a sysop sets before load("velantrix_logon.js").
  sandbox.velantrix_dir = config.work + '/';
  vm.runInNewContext(fs.readFileSync(config.glue, 'utf8'), sandbox, { filename: config.glue });
  if (!events.includes('hang up')) events.push('menus');
  report(events, config);
}

const [mode, json] = process.argv.slice(2);
const config = JSON.parse(json);
if (mode === 'door') runDoor(config);
else if (mode === 'enigma') runEnigma(config);
else if (mode === 'synchronet') runSynchronet(config);
else throw new Error('fake_bbs: mode door, enigma or synchronet');
