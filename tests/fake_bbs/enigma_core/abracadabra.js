/* A stand-in for ENiGMA½'s core/abracadabra.js, for the tests of the shipped
 * samples/enigma/velantrix_logon.js: the door module's shape (config from the
 * menu, a door run with {dropFilePath}, {node} and {srvPort} in its arguments,
 * prevMenu() once the door has ended) with the door on a pty (io: stdio) or
 * connecting to a socket the BBS listens on (io: socket). The caller is played
 * by tests/fake_bbs/fake_bbs.js. */
'use strict';

const childProcess = require('child_process');
const path = require('path');

exports.getModule = class AbracadabraModule {
  constructor(options) {
    this.client = options.client;
    this.config = options.menuConfig.config;
    this.config.args = this.config.args || [];
  }

  runDoor() {
    const bbs = this.client.bbs;
    const args = this.config.args.map((arg) =>
      String(arg)
        .split('{dropFilePath}').join(bbs.dropFilePath)
        .split('{node}').join(String(this.client.node))
        .split('{srvPort}').join('{srvPort}'));
    const run = Object.assign({}, bbs.doorRun, {
      cmd: this.config.cmd,
      args,
      io: this.config.io || 'stdio',
    });
    const door = childProcess.spawn(process.execPath,
      [path.join(bbs.fakeBbsDir, 'fake_bbs.js'), 'door', JSON.stringify(run)],
      { stdio: ['ignore', 'inherit', 'inherit'] });
    door.once('exit', (code) => {
      this.client.events.push('door exited ' + code);
      this.prevMenu();
    });
  }

  // The menu chain goes on: the login's next menu.
  prevMenu() {
    this.client.events.push('next menu');
  }

  nextMenu() {
    this.client.events.push('next menu');
  }
};
