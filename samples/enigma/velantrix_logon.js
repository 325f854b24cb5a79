/* Velantrix for ENiGMA½: runs velan as the abracadabra door module does, then
 * reads velan's decision (--result) and ends the call of a caller that velan
 * refused. ENiGMA½ ignores a door's exit status and owns the caller's
 * connection, so this is how a refusal is enforced there.
 *
 * NOT RUN AGAINST A REAL ENiGMA½. It is written to the abracadabra module as
 * ENiGMA½ 0.5 ships it (a MenuModule whose door ends in prevMenu() or
 * nextMenu(), and client.end() to hang up); tests/fake_bbs/fake_bbs.js plays
 * ENiGMA½ for it, on a pty, in the suite's tests. Check it against your version.
 *
 * Install: copy to ENiGMA's mods/ directory (mods/velantrix_logon.js, or
 * mods/velantrix_logon/velantrix_logon.js) and use `module: velantrix_logon` in
 * place of `module: abracadabra` for the logon door (docs/bbs-setup.md). Config:
 *   resultFile   where velan writes its decision; "{node}" is the node number
 *                (default: node{node}.result beside velan's configuration file,
 *                the first argument). Keep it in a directory only the BBS's
 *                user may write.
 *   noDecision   "continue" (default) or "logoff": what to do when velan wrote
 *                no decision (the drop file could not be read, the node lock
 *                failed).
 */
'use strict';

const fs = require('fs');
const path = require('path');

function requireCore(name) {
  const tried = [];
  for (const dir of [path.join(__dirname, '..', 'core'), path.join(__dirname, '..', '..', 'core')]) {
    const file = path.join(dir, name);
    tried.push(file);
    if (fs.existsSync(file)) return require(file);
  }
  throw new Error('velantrix_logon: ENiGMA core module not found: ' + tried.join(', '));
}

const AbracadabraModule = requireCore('abracadabra.js').getModule;

exports.moduleInfo = {
  name: 'Velantrix logon check',
  desc: 'velan at logon; a caller velan refuses is hung up',
  author: 'Velantrix',
};

exports.getModule = class VelantrixLogonModule extends AbracadabraModule {
  constructor(options) {
    super(options);
    const args = Array.isArray(this.config.args) ? this.config.args : [];
    const node = String(this.client.node);
    const pattern =
      this.config.resultFile ||
      path.join(path.dirname(String(args[0] || '.')), 'node{node}.result');
    this.resultPath = pattern.split('{node}').join(node);
    this.config.args = args.concat(['--result', this.resultPath]);
    this.decisionTaken = false;
  }

  // The door has ended: act on what velan decided before going on.
  prevMenu(...rest) {
    return this.actOnDecision(() => super.prevMenu(...rest));
  }

  nextMenu(...rest) {
    return this.actOnDecision(() => super.nextMenu(...rest));
  }

  actOnDecision(goOn) {
    if (this.decisionTaken) return goOn();
    this.decisionTaken = true;
    let line = null;
    try {
      line = fs.readFileSync(this.resultPath, 'utf8');
    } catch (err) {
      line = null;
    }
    const log = this.client.log;
    if (line === null) {
      log.warn({ resultFile: this.resultPath }, 'Velantrix: velan made no decision');
      if (this.config.noDecision === 'logoff') return this.hangUp('no decision');
      return goOn();
    }
    const decision = line.trim();
    if (decision === 'refused') return this.hangUp(decision);
    if (/^shortened \d+$/.test(decision)) {
      // ENiGMA½ gives its own fixed time; it has nothing to cut.
      log.info({ decision }, 'Velantrix: shortened, not enforced by ENiGMA');
    } else if (decision !== 'honoured' && decision !== 'none') {
      log.warn({ decision }, 'Velantrix: unknown decision');
    }
    return goOn();
  }

  hangUp(why) {
    this.client.log.info({ decision: why }, 'Velantrix: ending the call');
    this.client.end();
  }
};
