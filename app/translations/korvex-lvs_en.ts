<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="ru">
<context>
    <name>TKorvexForm</name>
    <message>
        <source>Виртуальный контроллер ЛВС</source>
        <translation>Virtual LAN controller</translation>
    </message>
    <message>
        <source>1. Запустить эту программу.</source>
        <translation>1. Start this program.</translation>
    </message>
    <message>
        <source>2. Запустить эмулятор Вектора &quot;Tarpo&quot;.</source>
        <translation>2. Start the Vector emulator &quot;Tarpo&quot;.</translation>
    </message>
    <message>
        <source>3. В эмуляторе F1+F11 (загрузка с кассеты)</source>
        <translation>3. In the emulator F1+F11 (load from tape)</translation>
    </message>
    <message>
        <source>4. В этой программе &quot;Open File&quot; - выбрать файл</source>
        <translation>4. Here &quot;Open File&quot; - choose the file</translation>
    </message>
    <message>
        <source>5. В эмулятое F1+F3+F11 - загрузка с ЛВС</source>
        <translation>5. In the emulator F1+F3+F11 - load by LAN</translation>
    </message>
    <message>
        <source>должна начаться загрузка программы.</source>
        <translation>the program should start loading.</translation>
    </message>
    <message>
        <source>Файл выбран</source>
        <translation>File chosen</translation>
    </message>
    <message>
        <source>Размер файла &gt; 48КБ!</source>
        <translation>File size &gt; 48 KB!</translation>
    </message>
    <message>
        <source>Файл НЕ Открыт! - отмена.</source>
        <translation>File NOT opened! - cancelled.</translation>
    </message>
    <message>
        <source>Файл отправлен.</source>
        <translation>File sent.</translation>
    </message>
    <message>
        <source>Передача прервана.</source>
        <translation>Transfer broken off.</translation>
    </message>
    <message>
        <source>Нужен один файл!</source>
        <translation>One file only!</translation>
    </message>
    <message>
        <source>Это не файл на диске!</source>
        <translation>Not a file on disk!</translation>
    </message>
    <message>
        <source>Доступ к адресу запрещён</source>
        <translation>Permission denied</translation>
    </message>
    <message>
        <source>Открыто слишком много сокетов</source>
        <translation>Too many open sockets</translation>
    </message>
    <message>
        <source>Адрес уже используется</source>
        <translation>Address already in use</translation>
    </message>
    <message>
        <source>Адрес недоступен</source>
        <translation>Address not available</translation>
    </message>
    <message>
        <source>Сеть не работает</source>
        <translation>Network is down</translation>
    </message>
    <message>
        <source>Соединение прервано</source>
        <translation>Connection aborted</translation>
    </message>
    <message>
        <source>Соединение сброшено другой стороной</source>
        <translation>Connection reset by peer</translation>
    </message>
    <message>
        <source>Не хватает памяти для сокета</source>
        <translation>No buffer space available</translation>
    </message>
    <message>
        <source>Время ожидания соединения истекло</source>
        <translation>Connection timed out</translation>
    </message>
</context>
</TS>
