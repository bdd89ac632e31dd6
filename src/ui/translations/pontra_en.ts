<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="ja">
<context>
    <name>CAboutDlg</name>
    <message>
        <source>PontraForCVSのﾊﾞｰｼﾞｮﾝ情報</source>
        <translation>About PontraForCVS</translation>
    </message>
    <message>
        <source>ライセンス: GPL-3.0-or-later</source>
        <translation>Licence: GPL-3.0-or-later</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>&amp;OK</translation>
    </message>
    <message>
        <source>Quilbrookホームページ</source>
        <translation>Quilbrook home page</translation>
    </message>
</context>
<context>
    <name>CAppModeDlg</name>
    <message>
        <source>動作選択</source>
        <extracomment>The title of the mode dialog.</extracomment>
        <translation>Operating Mode</translation>
    </message>
    <message>
        <source>動作選択</source>
        <comment>group</comment>
        <translation>Mode</translation>
    </message>
    <message>
        <source>Server</source>
        <translation>&amp;Server</translation>
    </message>
    <message>
        <source>Client</source>
        <translation>&amp;Client</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>&amp;OK</translation>
    </message>
    <message>
        <source>ｷｬﾝｾﾙ</source>
        <translation>Ca&amp;ncel</translation>
    </message>
</context>
<context>
    <name>CClientDlg</name>
    <message>
        <source>自動接続モードです。ユーザの切り替えはできません。</source>
        <translation>Automatic connection is on: the contact is fixed.</translation>
    </message>
    <message>
        <source>ローカルのTCP接続</source>
        <translation>Local TCP connection</translation>
    </message>
    <message>
        <source>接続中</source>
        <translation>connected</translation>
    </message>
    <message>
        <source>待ち受け中</source>
        <translation>listening</translation>
    </message>
    <message>
        <source>待ち受けていません</source>
        <translation>not listening</translation>
    </message>
    <message>
        <source>STREAM接続操作を行いました(自動)</source>
        <translation>STREAM connection requested (automatic)</translation>
    </message>
</context>
<context>
    <name>CEntriesDlg</name>
    <message>
        <source>トンネル設定</source>
        <translation>Tunnel Entries</translation>
    </message>
    <message>
        <source>使用</source>
        <translation>On</translation>
    </message>
    <message>
        <source>名前</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>待受ポート</source>
        <translation>Local port</translation>
    </message>
    <message>
        <source>接続先ホスト</source>
        <translation>Host</translation>
    </message>
    <message>
        <source>接続先ポート</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>FTP</source>
        <translation>FTP</translation>
    </message>
    <message>
        <source>接続を許すユーザ</source>
        <translation>Contacts allowed</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>&amp;OK</translation>
    </message>
    <message>
        <source>ｷｬﾝｾﾙ</source>
        <translation>&amp;Cancel</translation>
    </message>
    <message>
        <source>%1 のポート番号は1～65535の数字で入力してください。</source>
        <translation>The ports of %1 must be numbers from 1 to 65535.</translation>
    </message>
    <message>
        <source>%1 の待受ポート %2 は %3 と重複しています。</source>
        <translation>The local port %2 of %1 is also the one of %3.</translation>
    </message>
    <message>
        <source>設定ファイルに書き込めませんでした。設定はこの実行の間だけ使います。</source>
        <translation>The settings file could not be written. The entries hold for this run only.</translation>
    </message>
</context>
<context>
    <name>CGateDlg</name>
    <message>
        <source>open</source>
        <extracomment>The gate&apos;s button while the gate is closed.</extracomment>
        <translation>&amp;Open</translation>
    </message>
    <message>
        <source>select</source>
        <extracomment>Steps to the next contact.</extracomment>
        <translation>&amp;Select</translation>
    </message>
    <message>
        <source>GATEは閉じています.</source>
        <translation>The GATE is closed.</translation>
    </message>
    <message>
        <source>状態</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>相手側のTCP接続</source>
        <translation>Peer&apos;s TCP connection</translation>
    </message>
    <message>
        <source>接続中</source>
        <translation>connected</translation>
    </message>
    <message>
        <source>未接続</source>
        <translation>not connected</translation>
    </message>
    <message>
        <source>ユーザなし</source>
        <translation>no contact</translation>
    </message>
    <message>
        <source>接続可能</source>
        <translation>connectable</translation>
    </message>
    <message>
        <source>オンライン、接続不可</source>
        <translation>online, not connectable</translation>
    </message>
    <message>
        <source>オフライン</source>
        <translation>offline</translation>
    </message>
    <message>
        <source>選択中のユーザ</source>
        <translation>Selected contact</translation>
    </message>
    <message>
        <source>接続操作を行いました</source>
        <translation>Connection requested</translation>
    </message>
    <message>
        <source>現在選択中のユーザは接続可能状態ではありません</source>
        <translation>The selected contact is not connectable now</translation>
    </message>
    <message>
        <source>%1へのSKYPE STREAM切断操作を行いました</source>
        <translation>Disconnect of the SKYPE STREAM to %1 requested</translation>
    </message>
    <message>
        <source>現在ユーザ切り替えはできません。</source>
        <translation>The contact cannot be changed now.</translation>
    </message>
    <message>
        <source>未接続</source>
        <comment>link</comment>
        <translation>not attached</translation>
    </message>
    <message>
        <source>拒否されました</source>
        <translation>refused</translation>
    </message>
    <message>
        <source>接続済み</source>
        <translation>attached</translation>
    </message>
    <message>
        <source>認証中</source>
        <translation>waiting for authorisation</translation>
    </message>
    <message>
        <source>通信ドライバとの接続</source>
        <translation>Messenger link</translation>
    </message>
    <message>
        <source>close</source>
        <extracomment>The gate&apos;s button while the gate is open, or shut and waiting to open again by itself.</extracomment>
        <translation>&amp;Close</translation>
    </message>
    <message>
        <source>%1(開き直し待ち)</source>
        <extracomment>A local indicator&apos;s state while the gate is shut and opens again by itself.</extracomment>
        <translation>%1 (waiting to reopen)</translation>
    </message>
    <message>
        <source>接続可能になりしだいGATEを開き直します。押すと閉じたままになります</source>
        <translation>The gate opens again once the contact is connectable; press to keep it closed</translation>
    </message>
</context>
<context>
    <name>CLogoDlg</name>
    <message>
        <source>propaty</source>
        <extracomment>Opens the property dialog.</extracomment>
        <translation>&amp;Properties</translation>
    </message>
    <message>
        <source>Powered By Quilbrook</source>
        <translation>Powered By Quilbrook</translation>
    </message>
    <message>
        <source>Client [%1]</source>
        <translation>Client [%1]</translation>
    </message>
    <message>
        <source>Server [%1]</source>
        <translation>Server [%1]</translation>
    </message>
    <message>
        <source>接続%1</source>
        <translation>%1 open</translation>
    </message>
</context>
<context>
    <name>CMarloOneApp</name>
    <message>
        <source>デスクトップのフォルダを使用できません。
%1</source>
        <translation>The desktop folder cannot be used.
%1</translation>
    </message>
    <message>
        <source>設定のフォルダを使用できません。
%1</source>
        <translation>The settings folder cannot be used.
%1</translation>
    </message>
    <message>
        <source>     既に起動されています.     </source>
        <translation>     Already running.     </translation>
    </message>
    <message>
        <source>２重起動</source>
        <translation>Second start</translation>
    </message>
</context>
<context>
    <name>CMarloOneDlg</name>
    <message>
        <source>Client</source>
        <translation>Client</translation>
    </message>
    <message>
        <source>Server</source>
        <translation>Server</translation>
    </message>
    <message>
        <source>接続中は変更できません.</source>
        <translation>The mode cannot be changed while connected.</translation>
    </message>
    <message>
        <source>接続中ですが終了しますか？</source>
        <translation>A connection is open. Quit anyway?</translation>
    </message>
    <message>
        <source>MarloForCVS Ⅱ のﾊﾞｰｼﾞｮﾝ情報(&amp;A)...</source>
        <translation>&amp;About MarloForCVS Ⅱ...</translation>
    </message>
    <message>
        <source>動作モード(Server/Client)の選択(&amp;M)...</source>
        <translation>Choose the Operating &amp;Mode (Server/Client)...</translation>
    </message>
    <message>
        <source>トンネル設定(&amp;T)...</source>
        <translation>&amp;Tunnel Entries...</translation>
    </message>
    <message>
        <source>設定エラー! %1 は使いません</source>
        <translation>Setting error! %1 is not used</translation>
    </message>
</context>
<context>
    <name>CMsg</name>
    <message>
        <source>通信ドライバと未接続</source>
        <translation>Not attached to the messenger</translation>
    </message>
    <message>
        <source>通信ドライバと認証中</source>
        <translation>Waiting for authorisation in the messenger</translation>
    </message>
    <message>
        <source>通信ドライバと切断中</source>
        <extracomment>Attach status 3: the messenger refused the program.</extracomment>
        <translation>Refused by the messenger</translation>
    </message>
    <message>
        <source>Gateは閉じています</source>
        <translation>Gate is closed</translation>
    </message>
    <message>
        <source>Gateは開いています</source>
        <translation>Gate is open</translation>
    </message>
    <message>
        <source>Gateは閉じています(開き直し待ち)</source>
        <extracomment>The gate shut by itself and opens again once the contact is connectable.</extracomment>
        <translation>Gate is closed (waiting to reopen)</translation>
    </message>
</context>
<context>
    <name>CPropatyDlg</name>
    <message>
        <source>プロパティ設定</source>
        <translation>Properties</translation>
    </message>
    <message>
        <source>サウンドを鳴らす</source>
        <translation>&amp;Play sounds</translation>
    </message>
    <message>
        <source>コンタクトリストの登録ユーザからの接続を許す</source>
        <translation>&amp;Allow connections from any contact</translation>
    </message>
    <message>
        <source>自動接続</source>
        <translation>Automatic connection</translation>
    </message>
    <message>
        <source>Enable</source>
        <translation>&amp;Enable</translation>
    </message>
    <message>
        <source>自動接続先のユーザ</source>
        <translation>Contact to connect to automatically</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>&amp;OK</translation>
    </message>
    <message>
        <source>ｷｬﾝｾﾙ</source>
        <translation>&amp;Cancel</translation>
    </message>
    <message>
        <source>「%1」はコンタクトリストにありません</source>
        <translation>“%1” is not in the contact list</translation>
    </message>
    <message>
        <source>自動接続先のユーザIDが設定されていません。</source>
        <translation>No contact is set for the automatic connection.</translation>
    </message>
</context>
<context>
    <name>CServerDlg</name>
    <message>
        <source>SERVERからの接続はできません</source>
        <translation>A SERVER cannot open the connection</translation>
    </message>
    <message>
        <source>サービスへのTCP接続</source>
        <translation>TCP connection to the service</translation>
    </message>
    <message>
        <source>接続中</source>
        <translation>connected</translation>
    </message>
    <message>
        <source>未接続</source>
        <translation>not connected</translation>
    </message>
</context>
<context>
    <name>MessageBox</name>
    <message>
        <source>はい(&amp;Y)</source>
        <translation>&amp;Yes</translation>
    </message>
    <message>
        <source>いいえ(&amp;N)</source>
        <translation>&amp;No</translation>
    </message>
</context>
<context>
    <name>SaveSettings</name>
    <message>
        <source>設定を保存できませんでした。
%1
変更はこの実行の間だけ有効です。</source>
        <translation>The settings could not be saved.
%1
The changes hold for this run only.</translation>
    </message>
</context>
</TS>
